// The audit counters, read from the shared AuditLedger.
#include "audit/audit_ledger.hpp"
#include "commands/environment_commands.hpp"

namespace holvik::commands {

Json session_audit(Call& call) {
  auto audit = call.state<audit::AuditLedger>("audit");
  std::string id = call.text("sessionId");
  return audit::json_of(audit->get(parse_id(id)));
}

Json global_audit(Call& call) {
  auto audit = call.state<audit::AuditLedger>("audit");
  return audit::json_of(audit->global_snapshot());
}

}  // namespace holvik::commands
