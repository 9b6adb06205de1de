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

void AuditLedger::record(const util::Uuid& session_id) {
  auto sessions = sessions_.lock();
  SessionAudit& a = (*sessions)[session_id];
  a.proxy_binds += 1;
  a.sandbox_spawns += 1;
}

void AuditLedger::record_global() { global_.lock()->vault_calls += 1; }

SessionAudit AuditLedger::get(const util::Uuid& session_id) const {
  auto sessions = sessions_.lock();
  auto it = sessions->find(session_id);
  return it == sessions->end() ? SessionAudit{} : it->second;
}

SessionAudit AuditLedger::global_snapshot() const { return *global_.lock(); }

void AuditLedger::remove(const util::Uuid& session_id) { sessions_.lock()->erase(session_id); }

}  // namespace holvik::audit
