#pragma once
// In-memory counters of what the launcher did on the user's behalf: one set
// per running session and one for the whole process. Nothing is written to
// disk; the ledger starts empty at every start.
#include <cstdint>
#include <map>

#include "util/guarded.hpp"
#include "util/strict_json.hpp"
#include "util/uuid.hpp"

namespace holvik::audit {

struct SessionAudit {
  uint64_t config_reads = 0;
  uint64_t config_writes = 0;
  uint64_t vault_calls = 0;        // global set only
  uint64_t proxy_binds = 0;        // session sets only
  uint64_t sandbox_spawns = 0;     // session sets only
  uint64_t sig_verifications = 0;
  bool operator==(const SessionAudit&) const = default;
};

// The six counters as one object, in their fixed order.
Json json_of(const SessionAudit& a);

class AuditLedger {
 public:
  // One spawned sandbox of the session, with its proxy.
  void record(const util::Uuid& session_id);
  // One vault key a launch is to inject.
  void record_global();
  // The session's counters; all zero for an unknown id.
  SessionAudit get(const util::Uuid& session_id) const;
  SessionAudit global_snapshot() const;
  // Drops the session's counters (nothing happens for an unknown id).
  void remove(const util::Uuid& session_id);

 private:
  // Each operation takes exactly one of the two locks.
  mutable util::Guarded<std::map<util::Uuid, SessionAudit>> sessions_{"audit lock"};
  mutable util::Guarded<SessionAudit> global_{"audit lock"};
};

}  // namespace holvik::audit
