#pragma once
// In-memory counters of what the launcher did on the user's behalf: one set
// per running session and one for the whole process. Nothing is written to
// disk; the ledger starts empty at every start.
//
// A vault read belongs to the session it was made for while that session
// runs, so an environment's sums and the whole-process totals (the global
// set plus every running session) count it once and alike. The global set
// keeps the reads of sessions that ended and of launches that failed.
#include <cstdint>
#include <map>
#include <vector>

#include "util/guarded.hpp"
#include "util/strict_json.hpp"
#include "util/uuid.hpp"

namespace holvik::audit {

struct SessionAudit {
  uint64_t config_reads = 0;
  uint64_t config_writes = 0;
  uint64_t vault_calls = 0;
  uint64_t proxy_binds = 0;        // session sets only
  uint64_t sandbox_spawns = 0;     // session sets only
  uint64_t sig_verifications = 0;
  bool operator==(const SessionAudit&) const = default;
};

// The six counters as one object, in their fixed order.
Json json_of(const SessionAudit& a);

class AuditLedger {
 public:
  // One spawned sandbox of the session, with its proxy and the vault keys
  // its launch read.
  void record(const util::Uuid& session_id, uint64_t vault_calls = 0);
  // Vault reads of a launch that never became a session.
  void record_global(uint64_t vault_calls = 1);
  // The session's counters; all zero for an unknown id.
  SessionAudit get(const util::Uuid& session_id) const;
  SessionAudit global_snapshot() const;
  // Drops the session's counters, its vault reads going to the global set
  // (nothing happens for an unknown id).
  void remove(const util::Uuid& session_id);

  // A lasting report of git entries a session created (launcher/git_report),
  // kept for this run (the newest kGitReportsKept).
  void note_git_report(const Json& report);
  Json git_reports() const;
  static constexpr size_t kGitReportsKept = 100;

 private:
  // Each operation takes exactly one of the two locks.
  mutable util::Guarded<std::map<util::Uuid, SessionAudit>> sessions_{"audit lock"};
  mutable util::Guarded<SessionAudit> global_{"audit lock"};
  mutable util::Guarded<std::vector<Json>> git_reports_{"audit lock"};
};

}  // namespace holvik::audit
