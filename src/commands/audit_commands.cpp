// The audit counters, read from the shared AuditLedger.
#include "audit/audit_ledger.hpp"
#include "commands/environment_commands.hpp"
#include "launcher/git_report.hpp"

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

Json audit_git_reports(Call& call) {
  auto audit = call.state<audit::AuditLedger>("audit");
  return audit->git_reports();
}

// Every report, or an environment's: newest first.
Json git_findings_list(Call& call) {
  auto report = call.state<launcher::GitReport>("gitReport");
  std::optional<util::Uuid> env;
  if (auto id = call.opt_text("environmentId")) env = parse_id(*id);
  return unwrap(report->list(env));
}

// True when a report was dismissed, false when none has that id.
Json git_findings_dismiss(Call& call) {
  auto report = call.state<launcher::GitReport>("gitReport");
  return unwrap(report->dismiss(call.text("reportId")));
}

}  // namespace holvik::commands
