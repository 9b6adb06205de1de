/*
 * Keeps the set of environments in memory and saves the whole set to one JSON file whenever it
 * changes. A change takes the writer mutex, edits the set under the data lock, copies a snapshot,
 * lets the data lock go and then writes the snapshot to disk. Readers take only the data lock and
 * return copies, so they do not wait for the disk. When a write fails, the caller gets the error
 * but the edit stays in memory, and the next successful write carries it. Loading fills the set
 * from the file and remembers the file's bytes if the parse dropped records, so that the first
 * write can save them beside it.
 */
#include "environment/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "environment/hosts.hpp"
#include "environment/replaced_records.hpp"
#include "state/atomic_write.hpp"
#include "state/dirs.hpp"
#include "state/read_file.hpp"
#include "util/format.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::environment {

namespace fs = std::filesystem;
using util::Err;
using util::Uuid;

namespace {

using state::make_dirs;
using state::now_unix_seconds;

constexpr const char* kStoreLock = "project lock";
// The fixed message of the two operations that read or write the whole set.
constexpr const char* kEnvironmentLock = "environment lock";

// Answers false on any stat failure, not only for a missing name, so a dangling link counts as
// absent.
bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Trimmed, blanks dropped, repeats dropped, order kept.
std::vector<std::string> cleaned(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string t = util::trim_unicode(entry);
    // Compares the trimmed text: {" a ", "a", "", "b"} gives {"a", "b"}.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Removes all entries that same_path matches, and does nothing when none match. The setters below
// erase before they push, which keeps a folder from being listed twice.
void erase_path(std::vector<fs::path>& list, const fs::path& p) {
  std::erase_if(list, [&](const fs::path& x) { return util::same_path(x, p); });
}

bool contains_path(const std::vector<fs::path>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& x) { return util::same_path(x, p); });
}

// "environments.json.20261214T032500Z.orig" beside the file, or with "-2",
// "-3", … added when an earlier copy of the same second is there.
fs::path free_copy_name(const fs::path& file) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // The fallback stays in the name only when gmtime_r fails.
  char stamp[32] = "unknown-time";
  if (::gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  fs::path copy = file;
  copy += util::format(".{}.orig", stamp);
  // symlink_status looks at the name itself, so a dangling link also counts as taken. The name is
  // rebuilt from `file` on each pass, otherwise the suffixes would pile up.
  for (int n = 2; n < 1000 && std::filesystem::symlink_status(copy).type() != fs::file_type::not_found; ++n) {
    copy = file;
    copy += util::format(".{}-{}.orig", stamp, n);
  }
  return copy;
}

// The file as it was read, while it holds records that the next write drops.
struct Original {
  std::string bytes;
  // Not empty when set by load_from, which makes an Original only if the parse reported a replaced
  // record.
  std::vector<ReplacedRecord> replaced;
};

// Keeps the file as it was read beside it, once, and says which records the
// write that follows drops. Under the store's writer lock.
StoreResult<void> keep_original(std::optional<Original>& original, const fs::path& file) {
  // The usual case: nothing was dropped on load, or an earlier write has already kept the copy.
  if (!original) return {};
  fs::path copy = free_copy_name(file);
  auto written = state::write_atomic_secure(copy, original->bytes);
  // Returning here leaves `original` set and makes write() stop before it touches the environments
  // file, so the next write tries the copy again.
  if (!written.ok()) return Err{EnvironmentError::io(copy, std::move(written).error())};
  for (const auto& r : original->replaced) {
    std::string line = util::format(
        "warning: {} named one environment id twice; the earlier record, \"{}\" under {}, is dropped from it; "
        "the file as it was is kept at {}\n",
        util::lossy_utf8(file.native()), util::lossy_utf8(r.name), util::lossy_utf8(r.key),
        util::lossy_utf8(copy.native()));
    std::fputs(line.c_str(), stderr);
  }
  std::fflush(stderr);
  // Cleared only once the copy is on disk; this is what makes it happen once.
  original.reset();
  return {};
}

}  // namespace

// Lives on the heap because a std::mutex cannot be moved while the store can. A store that was
// moved from has no Shared left, so its methods must not be called.
struct EnvironmentStore::Shared {
  // Held from a change until its snapshot is renamed into place, so writes
  // reach the disk in the order their snapshots were taken. Taken before
  // `data`, never while it is held.
  std::mutex writer;
  // Locked only for work in memory; a snapshot is copied out before any disk write starts.
  util::Guarded<Persisted> data{kStoreLock};
  // Kept beside the file by the first write (under `writer`), then gone.
  std::optional<Original> original;
};

EnvironmentStore::EnvironmentStore(fs::path dir, Persisted environments)
    : dir_(std::move(dir)), shared_(std::make_unique<Shared>()) {
  *shared_->data.lock() = std::move(environments);
}

// The moves and the destructor are defaulted here because deleting a Shared needs its full
// definition, which is above.
EnvironmentStore::EnvironmentStore(EnvironmentStore&&) noexcept = default;
EnvironmentStore& EnvironmentStore::operator=(EnvironmentStore&&) noexcept = default;
EnvironmentStore::~EnvironmentStore() = default;

// Prepares the directory, adopts a legacy file, reads and parses, then builds the store. It
// returns an error rather than an empty store when the file cannot be read or parsed, since the
// first write of an empty store would replace the user's records.
StoreResult<EnvironmentStore> EnvironmentStore::load_from(const fs::path& config_dir) {
  if (int e = make_dirs(config_dir, 0700)) return Err{EnvironmentError::io(config_dir, util::os_error_text(e))};

  fs::path file = config_dir / kEnvironmentsFile;
  fs::path legacy = config_dir / kLegacyEnvironmentsFile;
  // The legacy file is adopted only when the current one is absent, because rename would overwrite
  // an existing target.
  if (!exists_following_links(file) && exists_following_links(legacy)) {
    // A failed rename leaves the old file in place; the store then starts
    // from environments.json as it is.
    (void)::rename(legacy.c_str(), file.c_str());
  }

  // Copies left by writes that were killed half-way.
  state::remove_stale_temp_files(config_dir, {kEnvironmentsFile});

  auto content = state::read_regular_file(file, kMaxEnvironmentsFileBytes);
  if (!content.ok()) return Err{EnvironmentError::io(file, std::move(content).error())};
  Persisted environments;
  std::optional<Original> original;
  // No content or zero bytes means an empty set; an empty string is not valid JSON and would
  // otherwise fail the load.
  if (content.value() && !content.value()->empty()) {
    std::vector<ReplacedRecord> replaced;
    auto parsed = parse_environments_file(*content.value(), &replaced);
    if (!parsed.ok()) return Err{EnvironmentError::json(file, std::move(parsed).error())};
    environments = std::move(parsed).value();
    // The raw bytes are held in memory only if the parse dropped a record. They are moved out
    // last, after the parser has finished with them.
    if (!replaced.empty()) original = Original{std::move(*content.value()), std::move(replaced)};
  }
  // No session survives a restart, so nothing can be frozen.
  for (auto& [id, e] : environments) e.frozen = false;
  EnvironmentStore store(config_dir, std::move(environments));
  // Needs no writer lock, as no other thread can reach the store before it is returned.
  store.shared_->original = std::move(original);
  return store;
}

// The caller must hold `writer`, which guards `original` and keeps the snapshots in order. The
// data lock should already be released. A failure to keep the original or to serialize returns
// before the environments file is replaced.
StoreResult<void> EnvironmentStore::write(const Persisted& snapshot) const {
  fs::path file = dir_ / kEnvironmentsFile;
  // A record the file held but the snapshot cannot (its id was filed twice)
  // is not lost silently: the file as read is kept first.
  if (auto kept = keep_original(shared_->original, file); !kept.ok()) return kept;
  auto bytes = write_environments_file(snapshot);
  if (!bytes.ok()) return Err{EnvironmentError::json(file, std::move(bytes).error())};
  auto written = state::write_atomic_secure(file, bytes.value());
  if (!written.ok()) return Err{EnvironmentError::io(file, std::move(written).error())};
  return {};
}

// Writes the current set even if nothing has changed since the last write.
StoreResult<void> EnvironmentStore::flush() {
  std::lock_guard writer(shared_->writer);
  // The guard is a temporary, so the data lock ends with this statement and is not held during the
  // write.
  Persisted snapshot = *shared_->data.lock(kEnvironmentLock);
  return write(snapshot);
}

template <class Fn>
StoreResult<Environment> EnvironmentStore::update(const Uuid& id, Fn&& change) {
  // `change` runs before update returns, so callers may capture their arguments by reference. It
  // runs with both locks held and must not call back into the store: another mutator would lock
  // `writer` a second time.
  std::lock_guard writer(shared_->writer);
  Environment copy;
  Persisted snapshot;
  {
    auto data = shared_->data.lock();
    auto it = data->find(id);
    // An unknown id returns before anything is changed or written.
    if (it == data->end()) return Err{EnvironmentError::not_found(id)};
    change(it->second);
    // Applies to each change made through update, so even a setter that stores the same value
    // moves the environment up in list().
    it->second.last_used_at = now_unix_seconds();
    copy = it->second;
    snapshot = *data;
  }
  // The data lock is gone but `writer` is still held, so readers go on while a later change cannot
  // reach the disk first.
  if (auto s = write(snapshot); !s.ok()) return Err{std::move(s).error()};
  return copy;
}

StoreResult<Environment> EnvironmentStore::create(std::string name, std::vector<fs::path> folders,
                                                  std::vector<std::string> tool_profile_ids) {
  // Refused before an id is made or a lock is taken, so nothing is stored.
  if (folders.empty()) return Err{EnvironmentError::no_folders()};
  Environment e;
  e.id = Uuid::new_v4();
  e.name = std::move(name);
  e.folders = std::move(folders);
  e.tool_profile_ids = std::move(tool_profile_ids);
  e.created_at = e.last_used_at = now_unix_seconds();

  std::lock_guard writer(shared_->writer);
  Persisted snapshot;
  {
    auto data = shared_->data.lock();
    data->insert_or_assign(e.id, e);
    snapshot = *data;
  }
  if (auto s = write(snapshot); !s.ok()) return Err{std::move(s).error()};
  return e;
}

// Copies the settings, such as folders, tools and limits, under a new id and clears what belongs
// to a running session. Mirror contents are not copied: the new id leads to a different overlay
// directory. Duplicating "work" gives "work (copy)", and duplicating that gives "work (copy)
// (copy)".
StoreResult<Environment> EnvironmentStore::duplicate(const Uuid& id) {
  std::lock_guard writer(shared_->writer);
  Environment copy;
  Persisted snapshot;
  {
    auto data = shared_->data.lock();
    auto it = data->find(id);
    if (it == data->end()) return Err{EnvironmentError::not_found(id)};
    copy = it->second;
    copy.id = Uuid::new_v4();
    copy.name = util::format("{} (copy)", it->second.name);
    copy.created_at = copy.last_used_at = now_unix_seconds();
    copy.state = EnvironmentState::secured;
    copy.active_write_mode.reset();
    copy.frozen = false;
    copy.paused_tool_profile_ids.clear();
    data->insert_or_assign(copy.id, copy);
    snapshot = *data;
  }
  if (auto s = write(snapshot); !s.ok()) return Err{std::move(s).error()};
  return copy;
}

// Drops the record and saves that first, then removes the mirror directory. If the id is unknown
// or the write fails, it returns with the mirror untouched. The inner block releases `writer`
// before the removal, so deleting a large tree does not hold up other changes. A failed removal is
// only a warning, because the environment itself is already gone.
StoreResult<void> EnvironmentStore::destroy(const Uuid& id) {
  {
    std::lock_guard writer(shared_->writer);
    Persisted snapshot;
    {
      auto data = shared_->data.lock();
      if (data->erase(id) == 0) return Err{EnvironmentError::not_found(id)};
      snapshot = *data;
    }
    if (auto s = write(snapshot); !s.ok()) return Err{std::move(s).error()};
  }
  fs::path root = overlay_root_for(id);
  if (exists_following_links(root)) {
    if (auto removed = remove_tree(root); !removed.ok()) {
      std::string line = util::format("warning: failed to remove mirror dir {}: {}\n",
                                      util::lossy_utf8(root.native()), removed.error());
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
  }
  return {};
}

std::vector<Environment> EnvironmentStore::list() const {
  auto data = shared_->data.lock();
  std::vector<Environment> out;
  out.reserve(data->size());
  for (const auto& [id, e] : *data) out.push_back(e);
  // Newest first. Times are whole seconds, so ties are likely; the stable sort leaves them in the
  // set's own order, which keeps repeated calls consistent.
  std::stable_sort(out.begin(), out.end(),
                   [](const Environment& a, const Environment& b) { return a.last_used_at > b.last_used_at; });
  return out;
}

std::optional<Environment> EnvironmentStore::get(const Uuid& id) const {
  auto data = shared_->data.lock(kEnvironmentLock);
  auto it = data->find(id);
  if (it == data->end()) return std::nullopt;
  // A copy, so it stays valid after the lock is released and later changes do not show in it.
  return it->second;
}

// The empty change is enough, since update itself sets last_used_at and writes.
StoreResult<Environment> EnvironmentStore::touch(const Uuid& id) {
  return update(id, [](Environment&) {});
}

StoreResult<Environment> EnvironmentStore::rename(const Uuid& id, std::string name) {
  return update(id, [&](Environment& e) { e.name = std::move(name); });
}

// Adding a folder that is already listed does not repeat it but does enable it again. A read-only
// mark is left as it is.
StoreResult<Environment> EnvironmentStore::add_folder(const Uuid& id, const fs::path& folder) {
  return update(id, [&](Environment& e) {
    if (!contains_path(e.folders, folder)) e.folders.push_back(folder);
    erase_path(e.disabled_folders, folder);
  });
}

// Clears the disabled and read-only marks too; otherwise a folder added again later would still be
// read-only.
StoreResult<Environment> EnvironmentStore::remove_folder(const Uuid& id, const fs::path& folder) {
  return update(id, [&](Environment& e) {
    erase_path(e.folders, folder);
    erase_path(e.disabled_folders, folder);
    erase_path(e.readonly_folders, folder);
  });
}

StoreResult<Environment> EnvironmentStore::set_folder_enabled(const Uuid& id, const fs::path& folder,
                                                              bool enabled) {
  return update(id, [&](Environment& e) {
    // Erasing first makes the call repeatable: disabling twice leaves one entry, and enabling is
    // just the erase.
    erase_path(e.disabled_folders, folder);
    if (!enabled) e.disabled_folders.push_back(folder);
  });
}

StoreResult<Environment> EnvironmentStore::set_folder_readonly(const Uuid& id, const fs::path& folder,
                                                               bool readonly) {
  return update(id, [&](Environment& e) {
    erase_path(e.readonly_folders, folder);
    if (readonly) e.readonly_folders.push_back(folder);
  });
}

StoreResult<Environment> EnvironmentStore::add_tool(const Uuid& id, const std::string& profile_id) {
  return update(id, [&](Environment& e) {
    auto& tools = e.tool_profile_ids;
    // Ids are compared exactly. A tool that is already there keeps its place in the list.
    if (std::find(tools.begin(), tools.end(), profile_id) == tools.end()) tools.push_back(profile_id);
  });
}

// Removing a tool that is not listed is no error; the environment is still written with a new
// last_used_at.
StoreResult<Environment> EnvironmentStore::remove_tool(const Uuid& id, const std::string& profile_id) {
  return update(id, [&](Environment& e) { std::erase(e.tool_profile_ids, profile_id); });
}

// Replaces the whole list rather than adding to it. The cleaning is done before update takes the
// locks.
StoreResult<Environment> EnvironmentStore::set_frameworks(const Uuid& id, const std::vector<std::string>& ids) {
  auto list = cleaned(ids);
  return update(id, [&](Environment& e) { e.frameworks = std::move(list); });
}

// No value and an empty list are stored as different things: nullopt stays nullopt, while {} or {"
// "} becomes a list with no keys.
StoreResult<Environment> EnvironmentStore::set_vault_keys(const Uuid& id,
                                                          const std::optional<std::vector<std::string>>& keys) {
  std::optional<std::vector<std::string>> list;
  if (keys) list = cleaned(*keys);
  return update(id, [&](Environment& e) { e.vault_keys = std::move(list); });
}

StoreResult<Environment> EnvironmentStore::set_blocked_hosts(const Uuid& id, const std::vector<std::string>& hosts) {
  std::vector<std::string> list;
  for (const auto& h : hosts) {
    auto n = normalize_blocked_host(h);
    // Repeats are judged on the normalized form. An entry that cannot be normalized is left out
    // without an error, so the caller has to look at the returned environment to see which hosts
    // were stored.
    if (n && std::find(list.begin(), list.end(), *n) == list.end()) list.push_back(std::move(*n));
  }
  return update(id, [&](Environment& e) { e.blocked_hosts = std::move(list); });
}

StoreResult<Environment> EnvironmentStore::set_write_mode(const Uuid& id, WriteMode mode) {
  return update(id, [&](Environment& e) { e.write_mode = mode; });
}

// Held apart from write_mode: close() and duplicate() clear this value and leave write_mode alone.
StoreResult<Environment> EnvironmentStore::set_active_write_mode(const Uuid& id, WriteMode mode) {
  return update(id, [&](Environment& e) { e.active_write_mode = mode; });
}

StoreResult<Environment> EnvironmentStore::set_network_isolation(const Uuid& id, NetworkIsolation isolation) {
  return update(id, [&](Environment& e) { e.network_isolation = isolation; });
}

StoreResult<Environment> EnvironmentStore::set_resource_limits(const Uuid& id, const ResourceLimits& limits) {
  return update(id, [&](Environment& e) { e.resource_limits = limits; });
}

// Sets the state alone. pause(), resume() and close() also update the remembered tool ids that go
// with it.
StoreResult<Environment> EnvironmentStore::set_state(const Uuid& id, EnvironmentState state) {
  return update(id, [&](Environment& e) { e.state = state; });
}

// A stored true lasts only until the next load, which clears it.
StoreResult<Environment> EnvironmentStore::set_frozen(const Uuid& id, bool frozen) {
  return update(id, [&](Environment& e) { e.frozen = frozen; });
}

// Replaces any ids remembered from an earlier pause; resume() hands them back.
StoreResult<Environment> EnvironmentStore::pause(const Uuid& id, std::vector<std::string> running_profile_ids) {
  return update(id, [&](Environment& e) {
    e.state = EnvironmentState::paused;
    e.paused_tool_profile_ids = std::move(running_profile_ids);
  });
}

// Returns the remembered ids beside the environment because the environment's own list is already
// empty by then. Since exchange empties the list as it takes it, a second resume without a pause
// between gives no ids.
StoreResult<std::pair<Environment, std::vector<std::string>>> EnvironmentStore::resume(const Uuid& id) {
  std::vector<std::string> remembered;
  auto changed = update(id, [&](Environment& e) {
    e.state = EnvironmentState::secured;
    remembered = std::exchange(e.paused_tool_profile_ids, {});
  });
  if (!changed.ok()) return Err{std::move(changed).error()};
  return std::make_pair(std::move(changed).value(), std::move(remembered));
}

// Ends the session's state: remembered tools, the freeze and the active write mode. Folders, tools
// and write_mode stay for the next use.
StoreResult<Environment> EnvironmentStore::close(const Uuid& id) {
  return update(id, [&](Environment& e) {
    e.state = EnvironmentState::closed;
    e.paused_tool_profile_ids.clear();
    e.frozen = false;
    e.active_write_mode.reset();
  });
}

// Only builds the path and creates nothing. The hyphenated id is a single path component, so
// environments do not share a directory and destroy() can remove the whole tree.
fs::path EnvironmentStore::overlay_root_for(const Uuid& id) const {
  return dir_ / kOverlaysDir / id.hyphenated();
}

}  // namespace holvik::environment
