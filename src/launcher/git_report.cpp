/*
 * Compares a session's folders with its stored snapshot and keeps a list of the reports. begin()
 * writes one record file per session; finish() reads it back, checks the folders and deletes it,
 * and recover() does the same for records still on disk. Both go through finish_record(), which
 * appends to the findings file that list() and dismiss() work on. mutex_ guards that file, not the
 * record files. begin() must come before finish() with the same session id, since the id names the
 * record file.
 */
#include "launcher/git_report.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "audit/audit_ledger.hpp"
#include "state/atomic_write.hpp"
#include "state/read_file.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace holvik::launcher {

namespace fs = std::filesystem;
namespace gw = sandbox::git_watch;

namespace {

constexpr std::string_view kLogTarget = "holvik_desktop_lib::git_report";
// Bounds the reads of record files and of the findings file alike: 64 shifted left by 20 is
// 67,108,864 bytes.
constexpr size_t kRecordBytes = size_t{64} << 20;
constexpr size_t kShownUnits = 400;

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Json record_json(const GitWatchRecord& r) {
  Json j = Json::object();
  j["session_id"] = r.session_id.hyphenated();
  // Absent rather than null when there is none, since record_from() expects a UUID string wherever
  // the key is present.
  if (r.environment_id) j["environment_id"] = r.environment_id->hyphenated();
  // JSON text must be UTF-8, so a path with other bytes may come back changed; it is only shown
  // later, as the check works from the snapshot.
  j["workspace"] = util::lossy_utf8(r.workspace.native());
  j["profile_name"] = r.profile_name;
  j["snapshot"] = gw::snapshot_json(r.snapshot);
  return j;
}

util::Result<GitWatchRecord> record_from(const Json& j) {
  // at() and get() throw on a missing key or a wrong type; the catch below turns that into an
  // ordinary error.
  try {
    GitWatchRecord r;
    auto id = util::parse_uuid(j.at("session_id").get<std::string>());
    if (!id.ok()) return util::err(id.error());
    r.session_id = id.value();
    if (j.contains("environment_id")) {
      auto env = util::parse_uuid(j.at("environment_id").get<std::string>());
      if (!env.ok()) return util::err(env.error());
      r.environment_id = env.value();
    }
    r.workspace = j.at("workspace").get<std::string>();
    r.profile_name = j.at("profile_name").get<std::string>();
    auto snap = gw::snapshot_from_json(j.at("snapshot"));
    if (!snap.ok()) return util::err(snap.error());
    r.snapshot = std::move(snap).value();
    return r;
  } catch (const std::exception& e) {
    return util::err(e.what());
  }
}

std::optional<Json> read_json(const fs::path& p) {
  auto text = state::read_regular_file(p, kRecordBytes);
  if (!text.ok() || !text.value()) return std::nullopt;
  Json j = Json::parse(*text.value(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

GitReport::GitReport(fs::path config_dir)
    : dir_(config_dir / "git-watch"), file_(config_dir / "git-findings.json") {}

util::Status GitReport::begin(const GitWatchRecord& record) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  ::chmod(dir_.c_str(), 0700);
  return state::write_atomic_secure(dir_ / (record.session_id.hyphenated() + ".json"), record_json(record).dump());
}

std::optional<Json> GitReport::finish(const util::Uuid& session_id, std::chrono::steady_clock::duration limit) {
  const fs::path path = dir_ / (session_id.hyphenated() + ".json");
  auto j = read_json(path);
  // Returns before the removal: a file that does not read as JSON stays for recover().
  if (!j) return std::nullopt;
  auto record = record_from(*j);
  std::optional<Json> kept;
  if (record.ok())
    kept = finish_record(record.value(), false, limit);
  else
    util::log::warn(kLogTarget, "session {}: its git record could not be read ({}); its folders were not checked",
                    session_id.hyphenated(), record.error());
  std::error_code ec;
  // Removed after the check, so if the process ends in between, recover() still finds the record.
  fs::remove(path, ec);
  return kept;
}

// The limit holds for each record, not for the whole run: three records at 2 s each may take about
// 6 s. A missing folder sets ec and gives an empty list.
std::vector<Json> GitReport::recover(std::chrono::steady_clock::duration limit) {
  std::vector<Json> out;
  std::error_code ec;
  // Gathered first because the loop below deletes files, and a directory iterator need not cope
  // with entries removed under it.
  std::vector<fs::path> records;
  for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".json") records.push_back(it->path());
  for (const auto& path : records) {
    auto j = read_json(path);
    auto record = j ? record_from(*j) : util::Result<GitWatchRecord>(util::err("unreadable"));
    if (record.ok()) {
      if (auto kept = finish_record(record.value(), true, limit)) out.push_back(std::move(*kept));
    } else {
      util::log::warn(kLogTarget, "{}: a session's git record could not be read ({})", util::shown_name(path.native(), kShownUnits),
                      record.error());
    }
    fs::remove(path, ec);
  }
  return out;
}

std::optional<Json> GitReport::finish_record(const GitWatchRecord& record, bool recovered,
                                             std::chrono::steady_clock::duration limit) {
  gw::Report report = gw::compare(record.snapshot, std::chrono::steady_clock::now() + limit);
  // An unfinished check is reported even without findings, so that it does not pass for a full
  // one.
  if (report.findings.empty() && report.complete) return std::nullopt;
  Json entry = Json::object();
  entry["id"] = util::Uuid::new_v4().hyphenated();
  entry["session_id"] = record.session_id.hyphenated();
  if (record.environment_id) entry["environment_id"] = record.environment_id->hyphenated();
  entry["workspace"] = util::shown_name(record.workspace.native(), kShownUnits);
  entry["profile_name"] = util::shown_name(record.profile_name, kShownUnits);
  entry["checked_at_ms"] = now_ms();
  entry["fully_checked"] = report.complete;
  // Found at the next start: the session did not end with the application.
  entry["after_restart"] = recovered;
  Json findings = Json::array();
  for (size_t i = 0; i < report.findings.size() && i < kFindingsPerSession; ++i)
    findings.push_back({{"path", util::shown_name(report.findings[i].path.native(), kShownUnits)}, {"what", report.findings[i].what}});
  entry["findings"] = std::move(findings);
  // What the cap cut off: three findings over it give 3, though the log below names them too.
  entry["more"] = report.findings.size() > kFindingsPerSession ? report.findings.size() - kFindingsPerSession : 0;

  for (const auto& f : report.findings)
    util::log::warn(kLogTarget, "session {} ({}): {}: {}; check it before running git there", record.session_id.hyphenated(),
                    record.profile_name, util::shown_name(f.path.native(), kShownUnits), f.what);
  if (!report.complete)
    util::log::warn(kLogTarget, "session {}: its folders were not fully checked for git entries (the time limit ended the walk)",
                    record.session_id.hyphenated());

  // Taken only now, so a long folder check does not hold up list() and dismiss(). From here load,
  // append and save must be one step, or a change made in between would be lost.
  std::lock_guard lock(mutex_);
  auto loaded = load();
  if (!loaded.ok()) {
    // Kept beside the unreadable file rather than over it.
    util::log::warn(kLogTarget, "the git findings could not be read ({}); this report is in the log only", loaded.error());
    return entry;
  }
  Json reports = std::move(loaded).value();
  // Appended at the end, so the trim below erases the oldest first.
  reports.push_back(entry);
  while (reports.size() > kReportsKept) reports.erase(reports.begin());
  if (auto saved = save(reports); !saved.ok())
    util::log::warn(kLogTarget, "the git findings could not be kept: {}", saved.error());
  return entry;
}

// Call with mutex_ held. No content counts as an empty list, but a failed read or parse is an
// error, which keeps callers from saving over the file.
util::Result<Json> GitReport::load() const {
  auto text = state::read_regular_file(file_, kRecordBytes);
  if (!text.ok()) return util::err(util::format("{}: {}", util::shown_name(file_.native(), kShownUnits), text.error()));
  if (!text.value()) return Json::array();
  Json j = Json::parse(*text.value(), nullptr, false);
  if (j.is_discarded() || !j.is_array())
    return util::err(util::format("{}: not a list of git reports", util::shown_name(file_.native(), kShownUnits)));
  return j;
}

void report_git_findings(const shell::AppHandle& app, GitReport&, const std::optional<Json>& kept) {
  if (!kept) return;
  // The ledger is optional: without one the event still goes out.
  if (auto audit = app.try_state<audit::AuditLedger>()) audit->note_git_report(*kept);
  (void)app.emit("holvik://git-findings-changed", nullptr);
}

// Call with mutex_ held, and with the complete list: the file's content is replaced.
util::Status GitReport::save(const Json& reports) const { return state::write_atomic_secure(file_, reports.dump()); }

util::Result<Json> GitReport::list(const std::optional<util::Uuid>& environment_id) const {
  Json all;
  {
    std::lock_guard lock(mutex_);
    auto loaded = load();
    if (!loaded.ok()) return util::err(loaded.error());
    all = std::move(loaded).value();
  }
  Json out = Json::array();
  // Backwards, to list the newest first.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    // With a filter, reports that name no environment are left out too.
    if (environment_id && (!it->contains("environment_id") || (*it)["environment_id"] != environment_id->hyphenated()))
      continue;
    out.push_back(*it);
  }
  return out;
}

util::Result<bool> GitReport::dismiss(const std::string& report_id) {
  std::lock_guard lock(mutex_);
  auto loaded = load();
  if (!loaded.ok()) return util::err(loaded.error());
  Json reports = std::move(loaded).value();
  auto before = reports.size();
  Json kept = Json::array();
  // Entries that are not objects or have no id cannot match and are kept.
  for (auto& r : reports)
    if (!r.is_object() || !r.contains("id") || r["id"] != report_id) kept.push_back(std::move(r));
  // An unchanged size means no report had this id, so the file is not written again.
  if (kept.size() == before) return false;
  if (auto saved = save(kept); !saved.ok()) return util::err(saved.error());
  return true;
}

}  // namespace holvik::launcher
