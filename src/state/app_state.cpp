/*
 * Keeps each profile's last workspace and recent list and the shared settings in memory, and
 * mirrors them to two JSON files in the configuration directory. Loading creates the directory,
 * clears stale temporary files and parses both files; a missing or empty file means defaults, a
 * malformed one fails the load. Getters copy under the data lock. The settings' setters hold the
 * writer lock while they change the data and write a snapshot, whereas touch_workspace changes the
 * data first so that callers side by side can share one write. The parsers and the json_of
 * functions must agree on field names.
 */
#include "state/app_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "state/atomic_write.hpp"
#include "state/dirs.hpp"
#include "util/unique_fd.hpp"
#include "state/path_parts.hpp"
#include "state/read_file.hpp"
#include "util/format.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"

namespace holvik::state {

using util::UniqueFd;
using util::os_error_text;

namespace fs = std::filesystem;
using util::json::Reader;

namespace {

// A path may hold arbitrary bytes while JSON and messages need valid UTF-8, hence the lossy
// conversion.
std::string path_text(const fs::path& p) { return util::lossy_utf8(p.native()); }

Settings settings_from(const Reader& r, const Json& v) {
  auto rec = r.record(v, "struct Settings", {"preferred_terminal", "device_access"});
  Settings s;
  s.preferred_terminal = r.optional(rec.find("preferred_terminal"), [&](const Json& t) { return r.string(t); });
  // An absent list leaves the set empty, and an id listed twice is kept once.
  if (const Json* ids = rec.find("device_access"))
    r.items(*ids, [&](const Json& id) { s.device_access.insert(r.string(id)); });
  return s;
}

// Unlike the settings, all three fields are fetched as required. last_used_at counts Unix seconds,
// as touch_workspace records it.
RecentEnvironment recent_entry_from(const Reader& r, const Json& v) {
  auto rec = r.record(v, "struct RecentEnvironment", {"workspace_path", "last_used_at", "label"});
  RecentEnvironment e;
  e.workspace_path = r.string(rec.require("workspace_path"), "path string");
  e.last_used_at = r.i64(rec.require("last_used_at"));
  e.label = r.string(rec.require("label"));
  return e;
}

// Reads one state file: nothing when it is missing or has zero bytes.
util::Result<std::optional<std::string>, StateError> read_state_file(const fs::path& path) {
  auto content = read_regular_file(path, kMaxStateFileBytes);
  if (!content.ok()) return util::Err{StateError::io(path, std::move(content).error())};
  auto& text = content.value();
  if (text && text->empty()) text.reset();
  return std::move(content).value();
}

// json_of is chosen by the type of the value, so one function serves both files. Callers inside
// AppState hold the writer lock.
template <class T>
util::Result<void, StateError> write_json_file(const fs::path& path, const T& value) {
  auto written = write_atomic_secure(path, util::json::pretty(json_of(value)));
  if (!written.ok()) return util::Err{StateError::io(path, std::move(written).error())};
  return {};
}

}  // namespace

StateError StateError::io(const fs::path& path, std::string cause) {
  return {Kind::Io, path_text(path), std::move(cause)};
}
StateError StateError::json(const fs::path& path, std::string cause) {
  return {Kind::Json, path_text(path), std::move(cause)};
}
StateError StateError::no_home() { return {Kind::NoHome, {}, {}}; }

std::string error_text(const StateError& e) {
  switch (e.kind) {
    case StateError::Kind::Io: return util::format("IO error on {}: {}", e.path, e.cause);
    case StateError::Kind::Json: return util::format("JSON parse error on {}: {}", e.path, e.cause);
    // This kind has neither path nor cause; it leaves the switch for the fixed text at the end.
    case StateError::Kind::NoHome: break;
  }
  return "home directory unavailable (can't resolve XDG_CONFIG_HOME)";
}

// --- JSON forms ---

Json json_of(const Settings& s) {
  Json out = Json::object();
  // A terminal that is not set is written as null, so the key is there either way.
  out["preferred_terminal"] = s.preferred_terminal ? Json(*s.preferred_terminal) : Json(nullptr);
  out["device_access"] = Json::array();
  // The set iterates in sorted order, so equal settings give equal text, which the comparison in
  // write_state relies on.
  for (const auto& id : s.device_access) out["device_access"].push_back(id);
  return out;
}

Json json_of(const PersistedState& s) {
  Json out = Json::object();
  out["last_workspace"] = Json::object();
  for (const auto& [profile, path] : s.last_workspace) out["last_workspace"][profile] = path_text(path);
  out["settings"] = json_of(s.settings);
  return out;
}

Json json_of(const RecentEnvironment& e) {
  Json out = Json::object();
  out["workspace_path"] = path_text(e.workspace_path);
  out["last_used_at"] = e.last_used_at;
  out["label"] = e.label;
  return out;
}

namespace {
// Keeps the order of the list, which touch_workspace maintains with the newest entry first.
Json json_of_list(const std::vector<RecentEnvironment>& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(json_of(e));
  return out;
}
}  // namespace

Json json_of(const RecentEnvironments& r) {
  Json out = Json::object();
  out["by_profile"] = Json::object();
  for (const auto& [profile, list] : r.by_profile) out["by_profile"][profile] = json_of_list(list);
  return out;
}

Json json_of(const WorkspaceState& w) {
  Json out = Json::object();
  out["profile_id"] = w.profile_id;
  // Left out when there is none, whereas Settings writes null for a missing terminal.
  if (w.last_workspace) out["last_workspace"] = path_text(*w.last_workspace);
  out["recent"] = json_of_list(w.recent);
  return out;
}

// --- Reading ---

util::Result<PersistedState> parse_persisted_state(std::string_view text) {
  return util::json::decode(text, [](const Reader& r, const Json& root) {
    auto rec = r.record(root, "struct PersistedState", {"last_workspace", "settings"});
    PersistedState out;
    if (const Json* map = rec.find("last_workspace")) {
      r.members(*map, [&](const std::string& profile, const Json& path) {
        out.last_workspace.insert_or_assign(profile, fs::path(r.string(path, "path string")));
      });
    }
    if (const Json* s = rec.find("settings")) out.settings = settings_from(r, *s);
    return out;
  });
}

// The order in the file is kept. A list longer than kMaxRecentPerProfile is accepted as it is and
// cut when touch_workspace next records something for that profile.
util::Result<RecentEnvironments> parse_recent_environments(std::string_view text) {
  return util::json::decode(text, [](const Reader& r, const Json& root) {
    auto rec = r.record(root, "struct RecentEnvironments", {"by_profile"});
    RecentEnvironments out;
    if (const Json* map = rec.find("by_profile")) {
      r.members(*map, [&](const std::string& profile, const Json& list) {
        std::vector<RecentEnvironment> entries;
        r.items(list, [&](const Json& item) { entries.push_back(recent_entry_from(r, item)); });
        out.by_profile.insert_or_assign(profile, std::move(entries));
      });
    }
    return out;
  });
}

// The plain write, without the writer lock and the comparison in AppState::write_state. Using it
// on the state.json of a live AppState would leave that object's state_written out of date.
util::Result<void, StateError> write_json_atomic(const fs::path& path, const PersistedState& state) {
  return write_json_file(path, state);
}

// --- Configuration directory and labels ---

std::optional<fs::path> resolve_config_dir(const char* xdg_config_home, const char* home) {
  // An unset, empty, relative or non-UTF-8 value falls through to the home directory: "cfg" with
  // home "/home/u" gives "/home/u/.config/holvik-desktop".
  if (xdg_config_home) {
    std::string_view xdg(xdg_config_home);
    if (!xdg.empty() && xdg.front() == '/' && util::is_valid_utf8(xdg))
      return fs::path(xdg) / "holvik-desktop";
  }
  if (home && home[0] == '/') return fs::path(home) / ".config" / "holvik-desktop";
  return std::nullopt;
}

// Takes the first valid UTF-8 text among the last component, the whole path and a fixed word, so a
// label can always go into JSON. "/srv/demo" gives "demo".
std::string workspace_label(const fs::path& workspace) {
  if (auto name = file_name_of(workspace); name && util::is_valid_utf8(*name)) return *name;
  if (util::is_valid_utf8(workspace.native())) return workspace.native();
  return "workspace";
}

// --- AppState ---

namespace {
// What the data lock guards. The counter advances in the same locked section as the change it
// counts, so a snapshot's number tells exactly which recorded workspaces it holds.
struct Inner {
  PersistedState persisted;
  RecentEnvironments recent;
  uint64_t touches = 0;  // workspaces recorded so far
};
}  // namespace

// Held through a pointer because a mutex cannot move while AppState can. A moved-from AppState has
// no Shared and may only be assigned to or destroyed.
struct AppState::Shared {
  // Held from the snapshot until the files are renamed, so writes reach the
  // disk in the order their snapshots were taken. Never taken while `data`
  // is held.
  std::mutex writer;
  // Held just long enough to copy or change memory, so getters do not wait for the disk.
  util::Guarded<Inner> data{"state lock poisoned"};
  // Under `writer`: the recorded workspaces both files on disk hold.
  uint64_t touches_written = 0;
  // Under `writer`: what this process last wrote to state.json. Writing the
  // same bytes again would cost two syncs of the disk for nothing.
  std::optional<std::string> state_written;
};

// The caller must hold the writer lock, which guards state_written and keeps the writes in order.
util::Result<void, StateError> AppState::write_state(const PersistedState& persisted) {
  std::string bytes = util::json::pretty(json_of(persisted));
  // An empty optional equals no text, so the first call always writes, even when the loaded file
  // held the same content.
  if (shared_->state_written == bytes) return {};
  const fs::path path = dir_ / kStateFile;
  shared_->state_written.reset();  // a failed write may have left either text
  if (auto written = write_atomic_secure(path, bytes); !written.ok())
    return util::Err{StateError::io(path, std::move(written).error())};
  shared_->state_written = std::move(bytes);
  return {};
}

AppState::AppState(fs::path dir, PersistedState persisted, RecentEnvironments recent)
    : dir_(std::move(dir)), shared_(std::make_unique<Shared>()) {
  // No other thread can know the object yet; the lock is taken to reach the data.
  auto data = shared_->data.lock();
  data->persisted = std::move(persisted);
  data->recent = std::move(recent);
}

// Defined here, where Shared is complete, because destroying the unique_ptr needs the full type.
AppState::AppState(AppState&&) noexcept = default;
AppState& AppState::operator=(AppState&&) noexcept = default;
AppState::~AppState() = default;

util::Result<AppState, StateError> AppState::load() {
  auto dir = resolve_config_dir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (!dir) return util::Err{StateError::no_home()};
  return load_from(*dir);
}

util::Result<AppState, StateError> AppState::load_from(const fs::path& dir) {
  // The directory holds the user's environments and the metadata of their
  // secrets: when we create it, it is the owner's alone. An existing one is
  // left as the user made it.
  if (int e = make_dirs(dir, 0700)) return util::Err{StateError::io(dir, os_error_text(e))};

  // Copies left by writes that were killed half-way.
  state::remove_stale_temp_files(dir, {kStateFile, kRecentFile});

  // Stays at its defaults when the file has no text. A file that cannot be read or parsed ends the
  // load, so no AppState exists that could later overwrite it with defaults.
  PersistedState persisted;
  fs::path state_path = dir / kStateFile;
  auto state_text = read_state_file(state_path);
  if (!state_text.ok()) return util::Err{std::move(state_text).error()};
  if (state_text.value()) {
    auto parsed = parse_persisted_state(*state_text.value());
    if (!parsed.ok()) return util::Err{StateError::json(state_path, std::move(parsed).error())};
    persisted = std::move(parsed).value();
  }

  RecentEnvironments recent;
  fs::path recent_path = dir / kRecentFile;
  auto recent_text = read_state_file(recent_path);
  if (!recent_text.ok()) return util::Err{std::move(recent_text).error()};
  if (recent_text.value()) {
    auto parsed = parse_recent_environments(*recent_text.value());
    if (!parsed.ok()) return util::Err{StateError::json(recent_path, std::move(parsed).error())};
    recent = std::move(parsed).value();
  }
  return AppState(dir, std::move(persisted), std::move(recent));
}

// Both parts are copied under one lock and so belong to the same moment. An unknown profile yields
// its id with no workspace and an empty list, and looking it up adds no entry.
WorkspaceState AppState::get(std::string_view profile_id) const {
  WorkspaceState out;
  out.profile_id = std::string(profile_id);
  auto data = shared_->data.lock();
  auto last = data->persisted.last_workspace.find(out.profile_id);
  if (last != data->persisted.last_workspace.end()) out.last_workspace = last->second;
  auto recent = data->recent.by_profile.find(out.profile_id);
  if (recent != data->recent.by_profile.end()) out.recent = recent->second;
  return out;
}

// When a write fails the error is returned, but the change stays in memory and touches_written
// stays behind, so the next touch writes it again.
util::Result<WorkspaceState, StateError> AppState::touch_workspace(std::string_view profile_id,
                                                                   const fs::path& workspace) {
  RecentEnvironment entry{workspace, now_unix_seconds(), workspace_label(workspace)};
  std::string profile(profile_id);
  // Launches side by side record their workspaces together: the change is
  // made at once, and one write (two files, each synced) carries every
  // change made before it. A launch whose change a finished write already
  // carried does not write again.
  uint64_t mine = 0;
  {
    auto data = shared_->data.lock();
    data->persisted.last_workspace.insert_or_assign(profile, workspace);
    auto& list = data->recent.by_profile[profile];
    // Removing the old entry first moves a known workspace to the front instead of listing it
    // twice.
    std::erase_if(list, [&](const RecentEnvironment& e) { return util::same_path(e.workspace_path, workspace); });
    list.insert(list.begin(), std::move(entry));
    // Cuts from the end, where the oldest entries are.
    if (list.size() > kMaxRecentPerProfile) list.resize(kMaxRecentPerProfile);
    mine = ++data->touches;
  }
  std::lock_guard writer(shared_->writer);
  // Suppose three launches get the numbers 1, 2 and 3 while an earlier write runs. The first to
  // take the writer lock copies the data at 3 and sets touches_written to 3; the other two then
  // find their change carried and return.
  if (shared_->touches_written >= mine) return get(profile_id);
  PersistedState persisted;
  RecentEnvironments recent;
  uint64_t carried = 0;
  {
    auto data = shared_->data.lock();
    persisted = data->persisted;
    recent = data->recent;
    // Read together with the copies: a touch that comes later gets a higher number and is not
    // taken for written.
    carried = data->touches;
  }
  if (auto s = write_state(persisted); !s.ok()) return util::Err{std::move(s).error()};
  if (auto s = write_json_file(dir_ / kRecentFile, recent); !s.ok()) return util::Err{std::move(s).error()};
  // Reached only when both files are written. If the second write failed, the next caller tries
  // again, and write_state skips state.json when its text is unchanged.
  shared_->touches_written = carried;
  return get(profile_id);
}

// The temporary lock lives until the end of the full expression, so the copy is made while it is
// held.
Settings AppState::settings() const { return shared_->data.lock()->persisted.settings; }

std::set<std::string> AppState::device_access() const {
  return shared_->data.lock()->persisted.settings.device_access;
}

// Replaces the whole set. The writer lock comes before the data lock and spans change and write,
// so the last change made is also the last one on disk. If the write fails, memory keeps the new
// set.
util::Result<void, StateError> AppState::set_device_access(const std::vector<std::string>& ids) {
  std::lock_guard writer(shared_->writer);
  PersistedState persisted;
  {
    auto data = shared_->data.lock();
    data->persisted.settings.device_access = std::set<std::string>(ids.begin(), ids.end());
    persisted = data->persisted;
  }
  // The snapshot may include a workspace that touch_workspace has just recorded. touches_written
  // must not advance here, because the recent list is not written.
  return write_state(persisted);
}

// Passing no value clears the choice. The locks are taken in the same order as in
// set_device_access.
util::Result<void, StateError> AppState::set_preferred_terminal(std::optional<std::string> terminal) {
  std::lock_guard writer(shared_->writer);
  PersistedState persisted;
  {
    auto data = shared_->data.lock();
    data->persisted.settings.preferred_terminal = std::move(terminal);
    persisted = data->persisted;
  }
  return write_state(persisted);
}

}  // namespace holvik::state
