/*
 * Counts launches and vault reads per session and for the whole process, and keeps recent git
 * reports, each of the three stores behind its own lock. Launches add to a session's entry, and
 * removing that entry carries its vault reads into the process-wide set. Readers get copies, so no
 * lock outlives a call.
 */
#include "audit/audit_ledger.hpp"

namespace holvik::audit {

Json json_of(const SessionAudit& a) {
  Json out = Json::object();
  out["config_reads"] = a.config_reads;
  out["config_writes"] = a.config_writes;
  out["vault_calls"] = a.vault_calls;
  out["proxy_binds"] = a.proxy_binds;
  out["sandbox_spawns"] = a.sandbox_spawns;
  out["sig_verifications"] = a.sig_verifications;
  return out;
}

// The first call for an id creates its zeroed entry; later calls add to it, one bind and one spawn
// each time.
void AuditLedger::record(const util::Uuid& session_id, uint64_t vault_calls) {
  auto sessions = sessions_.lock();
  SessionAudit& a = (*sessions)[session_id];
  a.proxy_binds += 1;
  a.sandbox_spawns += 1;
  a.vault_calls += vault_calls;
}

void AuditLedger::record_global(uint64_t vault_calls) { global_.lock()->vault_calls += vault_calls; }

SessionAudit AuditLedger::get(const util::Uuid& session_id) const {
  auto sessions = sessions_.lock();
  auto it = sessions->find(session_id);
  return it == sessions->end() ? SessionAudit{} : it->second;
}

SessionAudit AuditLedger::global_snapshot() const { return *global_.lock(); }

// Only vault reads survive: a session with 2 spawns and 3 reads adds 3 to the global set, and its
// spawns vanish.
void AuditLedger::remove(const util::Uuid& session_id) {
  uint64_t vault_calls = 0;
  {
    auto sessions = sessions_.lock();
    auto it = sessions->find(session_id);
    if (it == sessions->end()) return;
    vault_calls = it->second.vault_calls;
    sessions->erase(it);
  }
  // A reader between the two locks misses these reads for a moment; it
  // never counts them twice.
  if (vault_calls > 0) record_global(vault_calls);
}

}  // namespace holvik::audit

namespace holvik::audit {

void AuditLedger::note_git_report(const Json& report) {
  auto reports = git_reports_.lock();
  reports->push_back(report);
  // The 101st report pushes out the oldest, at the front.
  if (reports->size() > kGitReportsKept) reports->erase(reports->begin());
}

Json AuditLedger::git_reports() const {
  auto reports = git_reports_.lock();
  Json out = Json::array();
  for (const auto& r : *reports) out.push_back(r);
  return out;
}

}  // namespace holvik::audit
