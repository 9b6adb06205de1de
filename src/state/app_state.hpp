#pragma once
// The application's small persistent memory outside the environments: the
// preferred terminal, the global allowlist of device frameworks, and per
// tool profile the last workspace and the recently used ones.
//
// Loaded once at start-up from the configuration directory and written back
// to state.json and recent.json after every change. The data sits behind one
// poisoning lock that is held for in-memory work only; writes of the files
// are serialised by a second lock taken before the change and held until the
// rename, so the disk always ends with the newest snapshot. Only a missing or
// zero-byte file counts as empty: a file that cannot be read is an error,
// never a silent reset of the user's settings.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace holvik::state {

inline constexpr size_t kMaxRecentPerProfile = 20;
inline constexpr size_t kMaxStateFileBytes = 16u << 20;
inline constexpr const char* kStateFile = "state.json";
inline constexpr const char* kRecentFile = "recent.json";

struct Settings {
  std::optional<std::string> preferred_terminal;
  std::set<std::string> device_access;  // device framework ids
  bool operator==(const Settings&) const = default;
};

struct PersistedState {
  std::map<std::string, std::filesystem::path> last_workspace;  // by profile id
  Settings settings;
  bool operator==(const PersistedState&) const = default;
};

struct RecentEnvironment {
  std::filesystem::path workspace_path;
  int64_t last_used_at = 0;  // Unix seconds, UTC
  std::string label;
  bool operator==(const RecentEnvironment&) const = default;
};

struct RecentEnvironments {
  std::map<std::string, std::vector<RecentEnvironment>> by_profile;  // newest first
  bool operator==(const RecentEnvironments&) const = default;
};

struct WorkspaceState {
  std::string profile_id;
  std::vector<RecentEnvironment> recent;
  std::optional<std::filesystem::path> last_workspace;
  bool operator==(const WorkspaceState&) const = default;
};

struct StateError {
  enum class Kind { Io, Json, NoHome };
  Kind kind = Kind::Io;
  std::string path;   // the file or directory, as UTF-8 text
  std::string cause;  // the operating system's or the JSON reader's message

  static StateError io(const std::filesystem::path& path, std::string cause);
  static StateError json(const std::filesystem::path& path, std::string cause);
  static StateError no_home();
};

// "IO error on {}: {}", "JSON parse error on {}: {}", or "home directory
// unavailable (can't resolve XDG_CONFIG_HOME)".
std::string error_text(const StateError& e);

// JSON forms, shared by the files and the command replies. Settings:
// preferred_terminal (null when none), device_access. WorkspaceState:
// profile_id, last_workspace (left out when none), recent.
Json json_of(const Settings& s);
Json json_of(const PersistedState& s);
Json json_of(const RecentEnvironment& e);
Json json_of(const RecentEnvironments& r);
Json json_of(const WorkspaceState& w);

// Strict readers of the two files' content.
util::Result<PersistedState> parse_persisted_state(std::string_view text);
util::Result<RecentEnvironments> parse_recent_environments(std::string_view text);

// Writes the state indented through write_atomic_secure.
util::Result<void, StateError> write_json_atomic(const std::filesystem::path& path,
                                                 const PersistedState& state);

// The configuration directory: $XDG_CONFIG_HOME/holvik-desktop when that is
// set, valid UTF-8, non-empty and absolute, else $HOME/.config/holvik-desktop
// when HOME is absolute; nothing otherwise (a relative HOME would put the
// user's state under whatever the working directory happens to be).
std::optional<std::filesystem::path> resolve_config_dir(const char* xdg_config_home, const char* home);

// The text shown for a recent workspace: its last component, else the whole
// path, else "workspace" when neither is valid UTF-8.
std::string workspace_label(const std::filesystem::path& workspace);

class AppState {
 public:
  // Resolves the configuration directory from the environment, then loads.
  static util::Result<AppState, StateError> load();
  // Creates the directory when missing (the last level owner-only) and
  // reads both files. No file is written until the first change.
  static util::Result<AppState, StateError> load_from(const std::filesystem::path& dir);

  AppState(AppState&&) noexcept;
  AppState& operator=(AppState&&) noexcept;
  ~AppState();

  // Fixed after loading; read without a lock.
  const std::filesystem::path& config_dir() const { return dir_; }

  WorkspaceState get(std::string_view profile_id) const;
  // Makes the workspace the profile's last one and the newest of its recent
  // list (an equal path is removed first, at most 20 are kept), then writes
  // state.json and recent.json. A failed write keeps the change in memory.
  // state.json is not written again when it would get exactly the bytes
  // this process last wrote there (a workspace launched again).
  util::Result<WorkspaceState, StateError> touch_workspace(std::string_view profile_id,
                                                           const std::filesystem::path& workspace);
  Settings settings() const;
  std::set<std::string> device_access() const;
  util::Result<void, StateError> set_device_access(const std::vector<std::string>& ids);
  util::Result<void, StateError> set_preferred_terminal(std::optional<std::string> terminal);

 private:
  struct Shared;
  AppState(std::filesystem::path dir, PersistedState persisted, RecentEnvironments recent);
  // Under the writer's lock.
  util::Result<void, StateError> write_state(const PersistedState& persisted);

  std::filesystem::path dir_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace holvik::state
