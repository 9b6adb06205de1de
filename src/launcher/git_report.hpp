#pragma once
// The lasting report of git entries a session created or changed in the
// folders it could write (sandbox/git_watch.hpp says what is looked for).
//
// At launch, before the tool is released, the folders' state is written to
// "<config>/git-watch/<session id>.json". When the session ends the folders
// are compared with it, the findings are kept in
// "<config>/git-findings.json" and the record is removed; a record left by
// a run that did not end cleanly is compared at the next start. Findings
// stay until the user dismisses them. Each finding's path is kept as one
// line as names are shown (a line feed as "⏎", control characters and bidi
// marks as \u001b, \u202e; very long names cut in the middle).
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/git_watch.hpp"
#include "shell/app_handle.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/uuid.hpp"

namespace holvik::launcher {

struct GitWatchRecord {
  util::Uuid session_id;
  std::optional<util::Uuid> environment_id;
  std::filesystem::path workspace;
  std::string profile_name;
  sandbox::git_watch::Snapshot snapshot;
};

// How long one comparison may walk before it stops and says "not fully
// checked".
inline constexpr std::chrono::seconds kCompareLimit{20};
// Findings kept per session, and sessions kept (the oldest go first).
inline constexpr size_t kFindingsPerSession = 200;
inline constexpr size_t kReportsKept = 200;

class GitReport {
 public:
  explicit GitReport(std::filesystem::path config_dir);

  // Writes the launch record (durably: it must outlive a crash).
  util::Status begin(const GitWatchRecord& record);
  // Compares the session's folders with its record, keeps what was found
  // and removes the record. The report kept, or nothing when there was
  // nothing to report (or no record).
  std::optional<Json> finish(const util::Uuid& session_id, std::chrono::steady_clock::duration limit = kCompareLimit);
  // The records of sessions of an earlier run, finished now. The reports
  // kept.
  std::vector<Json> recover(std::chrono::steady_clock::duration limit = kCompareLimit);

  // Reports, newest first; only an environment's when one is named.
  util::Result<Json> list(const std::optional<util::Uuid>& environment_id) const;
  // False when no report has that id.
  util::Result<bool> dismiss(const std::string& report_id);

 private:
  std::optional<Json> finish_record(const GitWatchRecord& record, bool recovered,
                                    std::chrono::steady_clock::duration limit);
  util::Result<Json> load() const;
  util::Status save(const Json& reports) const;

  std::filesystem::path dir_, file_;
  mutable std::mutex mutex_;  // one read-change-write of the findings file at a time
};

// Tells the page and the audit ledger of a report kept (none: nothing).
void report_git_findings(const shell::AppHandle& app, GitReport& report, const std::optional<Json>& kept);

}  // namespace holvik::launcher
