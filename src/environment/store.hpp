#pragma once
// EnvironmentStore: every environment of the application, in memory behind
// one lock, written whole to environments.json after every change.
//
// Writes are ordered: a second lock is held from the moment a change is made
// until its snapshot has been renamed into place, so the file on disk always
// ends with the newest state, never with an older copy that lost a race. The
// data lock itself is held only for the in-memory work. Every operation hands
// out copies; nothing inside the map leaves the store.
//
// Loading only treats a missing or zero-byte file as an empty store: a file
// that exists and cannot be read stops start-up with the reason, rather than
// starting empty and letting the next change overwrite the user's
// environments.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "environment/environment.hpp"
#include "util/result.hpp"
#include "util/uuid.hpp"

namespace holvik::environment {

inline constexpr const char* kEnvironmentsFile = "environments.json";
// The same file under the name older versions used; renamed on load.
inline constexpr const char* kLegacyEnvironmentsFile = "projects.json";
inline constexpr const char* kOverlaysDir = "overlays";
inline constexpr size_t kMaxEnvironmentsFileBytes = 16u << 20;

template <class T>
using StoreResult = util::Result<T, EnvironmentError>;

class EnvironmentStore {
 public:
  // Creates the configuration directory when missing, renames an older
  // projects.json when environments.json does not exist, reads the file and
  // clears every record's frozen flag (in memory).
  static StoreResult<EnvironmentStore> load_from(const std::filesystem::path& config_dir);

  EnvironmentStore(EnvironmentStore&&) noexcept;
  EnvironmentStore& operator=(EnvironmentStore&&) noexcept;
  ~EnvironmentStore();

  const std::filesystem::path& config_dir() const { return dir_; }

  // Writes the current set to the file. Every change does this itself.
  StoreResult<void> flush();

  // A new secured record with a random id; fails with NoFolders for an empty
  // folder list. Name, folders and tools are kept exactly as given.
  StoreResult<Environment> create(std::string name, std::vector<std::filesystem::path> folders,
                                  std::vector<std::string> tool_profile_ids);
  // A secured copy named "{} (copy)" with a new id and both times now; the
  // source is left as it was.
  StoreResult<Environment> duplicate(const util::Uuid& id);
  // Removes the record, writes, then removes the environment's overlay root
  // (a failure there is only a warning on standard error). The user's
  // folders are never touched.
  StoreResult<void> destroy(const util::Uuid& id);

  // Every record, most recently used first; equal times in ascending id order.
  std::vector<Environment> list() const;
  std::optional<Environment> get(const util::Uuid& id) const;

  // The changes below fail with NotFound for an unknown id; otherwise they
  // change the record, stamp last_used_at with now, write the file and
  // answer the record. A failed write returns its error and keeps the change
  // in memory.
  StoreResult<Environment> touch(const util::Uuid& id);
  StoreResult<Environment> rename(const util::Uuid& id, std::string name);
  StoreResult<Environment> add_folder(const util::Uuid& id, const std::filesystem::path& folder);
  StoreResult<Environment> remove_folder(const util::Uuid& id, const std::filesystem::path& folder);
  StoreResult<Environment> set_folder_enabled(const util::Uuid& id, const std::filesystem::path& folder,
                                              bool enabled);
  StoreResult<Environment> set_folder_readonly(const util::Uuid& id, const std::filesystem::path& folder,
                                               bool readonly);
  StoreResult<Environment> add_tool(const util::Uuid& id, const std::string& profile_id);
  StoreResult<Environment> remove_tool(const util::Uuid& id, const std::string& profile_id);
  // Trimmed, blanks dropped, repeats dropped, order kept.
  StoreResult<Environment> set_frameworks(const util::Uuid& id, const std::vector<std::string>& ids);
  // None allows every key; a list (cleaned as above) allows only its keys.
  StoreResult<Environment> set_vault_keys(const util::Uuid& id,
                                          const std::optional<std::vector<std::string>>& keys);
  // Each entry through normalize_blocked_host; rejected entries and repeats
  // dropped, order kept.
  StoreResult<Environment> set_blocked_hosts(const util::Uuid& id, const std::vector<std::string>& hosts);
  StoreResult<Environment> set_write_mode(const util::Uuid& id, WriteMode mode);
  StoreResult<Environment> set_active_write_mode(const util::Uuid& id, WriteMode mode);
  StoreResult<Environment> set_network_isolation(const util::Uuid& id, NetworkIsolation isolation);
  StoreResult<Environment> set_resource_limits(const util::Uuid& id, const ResourceLimits& limits);
  StoreResult<Environment> set_state(const util::Uuid& id, EnvironmentState state);
  StoreResult<Environment> set_frozen(const util::Uuid& id, bool frozen);
  // Paused, remembering the tools that ran (replacing an earlier list).
  StoreResult<Environment> pause(const util::Uuid& id, std::vector<std::string> running_profile_ids);
  // Secured; the remembered tools are taken out and answered beside the copy.
  StoreResult<std::pair<Environment, std::vector<std::string>>> resume(const util::Uuid& id);
  // Closed; remembered tools emptied, frozen and active_write_mode cleared.
  StoreResult<Environment> close(const util::Uuid& id);

  // <config dir>/overlays/<id>. Takes no lock, touches no file.
  std::filesystem::path overlay_root_for(const util::Uuid& id) const;

 private:
  struct Shared;
  EnvironmentStore(std::filesystem::path dir, Persisted environments);
  template <class Fn>
  StoreResult<Environment> update(const util::Uuid& id, Fn&& change);
  StoreResult<void> write(const Persisted& snapshot) const;

  std::filesystem::path dir_;
  std::unique_ptr<Shared> shared_;
};

// The name of a folder's overlay directory: its last component made safe for
// a file name, a '-' and eight hex digits of a hash over the whole path, so
// that two folders with the same name get different directories.
std::string overlay_slug_for(const std::filesystem::path& folder);

// Removes a directory tree. A symbolic link, at the top or anywhere below, is
// removed itself and never followed. Directories owned by this user that
// lack owner permissions (a kernel overlay leaves its work/work at mode 000)
// are opened up before they are read. Gives up below 256 levels.
util::Status remove_tree(const std::filesystem::path& root);

}  // namespace holvik::environment
