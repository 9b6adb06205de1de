// The audit ledger's counters, also under concurrent callers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "audit/audit_ledger.hpp"

namespace holvik::audit {
namespace {

TEST(AuditLedger, SessionAndGlobalCountersMoveSeparately) {
  AuditLedger ledger;
  util::Uuid a = util::Uuid::new_v4(), b = util::Uuid::new_v4();
  EXPECT_EQ(ledger.get(a), SessionAudit{});
  EXPECT_EQ(ledger.global_snapshot(), SessionAudit{});

  ledger.record(a);
  ledger.record(a);
  ledger.record(b);
  // Two launches that each inject three vault keys.
  for (int i = 0; i < 6; ++i) ledger.record_global();

  EXPECT_EQ(ledger.get(a), (SessionAudit{0, 0, 0, 2, 2, 0}));
  EXPECT_EQ(ledger.get(b), (SessionAudit{0, 0, 0, 1, 1, 0}));
  EXPECT_EQ(ledger.global_snapshot(), (SessionAudit{0, 0, 6, 0, 0, 0}));

  ledger.remove(a);
  ledger.remove(util::Uuid::new_v4());  // unknown: nothing happens
  EXPECT_EQ(ledger.get(a), SessionAudit{});
  EXPECT_EQ(ledger.get(b), (SessionAudit{0, 0, 0, 1, 1, 0}));
  // An ended session without vault reads leaves the global set as it was.
  EXPECT_EQ(ledger.global_snapshot().vault_calls, 6u);
}

// A session's vault reads are its own while it runs (an environment's sums
// and the whole-process totals agree), and the global set's once it ends:
// the totals (global plus running sessions) never count one twice or lose it.
TEST(AuditLedger, VaultReadsFollowTheirSessionAndOutliveIt) {
  AuditLedger ledger;
  util::Uuid a = util::Uuid::new_v4(), b = util::Uuid::new_v4();
  auto total = [&] {
    return ledger.global_snapshot().vault_calls + ledger.get(a).vault_calls + ledger.get(b).vault_calls;
  };
  ledger.record(a, 2);
  ledger.record(b, 1);
  ledger.record_global(3);  // a launch that failed after reading three keys
  EXPECT_EQ(ledger.get(a), (SessionAudit{0, 0, 2, 1, 1, 0}));
  EXPECT_EQ(ledger.get(b).vault_calls, 1u);
  EXPECT_EQ(ledger.global_snapshot().vault_calls, 3u);
  EXPECT_EQ(total(), 6u);
  ledger.remove(a);
  EXPECT_EQ(ledger.get(a), SessionAudit{});
  EXPECT_EQ(ledger.global_snapshot().vault_calls, 5u);
  EXPECT_EQ(total(), 6u);
  ledger.remove(a);  // twice: the reads moved once
  EXPECT_EQ(total(), 6u);
}

TEST(AuditLedger, JsonHasTheSixKeysInOrder) {
  EXPECT_EQ(json_of(SessionAudit{1, 2, 3, 4, 5, 18446744073709551615ull}).dump(),
            R"({"config_reads":1,"config_writes":2,"vault_calls":3,"proxy_binds":4,"sandbox_spawns":5,"sig_verifications":18446744073709551615})");
}

TEST(AuditLedger, ConcurrentCallersLoseNoCount) {
  AuditLedger ledger;
  std::vector<util::Uuid> sessions(4);
  for (auto& s : sessions) s = util::Uuid::new_v4();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        ledger.record(sessions[static_cast<size_t>(t % 4)]);
        ledger.record_global();
        (void)ledger.get(sessions[static_cast<size_t>(i % 4)]);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : sessions) EXPECT_EQ(ledger.get(s).sandbox_spawns, 2000u);
  EXPECT_EQ(ledger.global_snapshot().vault_calls, 8000u);
}

}  // namespace
}  // namespace holvik::audit
