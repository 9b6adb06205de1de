/*
 * Lists, reads and deletes crash reports for the page; reading and deleting take a path as text,
 * and a failure of either rejects the call with the error's text.
 */
#include "commands/handlers.hpp"
#include "crash_reporter/crash_reporter.hpp"

namespace holvik::commands {

Json crash_pending(Call&) {
  Json reports = Json::array();
  for (const auto& report : crash_reporter::pending_crashes())
    reports.push_back(crash_reporter::to_json(report));
  return reports;
}

Json crash_read(Call& call) {
  std::string path = call.text("path");
  return Json(unwrap(crash_reporter::read_crash(path)));
}

Json crash_delete(Call& call) {
  std::string path = call.text("path");
  unwrap(crash_reporter::delete_crash(path));
  return Json(nullptr);
}

}  // namespace holvik::commands
