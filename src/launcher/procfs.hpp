#pragma once
// Synthetic /proc and /sys files: a tool in an environment with CPU or
// memory limits sees the limited machine (/proc/cpuinfo, /proc/stat,
// /sys/devices/system/cpu and /proc/meminfo), not the host.
//
// The files belong to one session (a directory per session under the
// configuration directory's "ephemeral/procfs-overlay", removed when the
// session ends): shared files would be recreated, and so emptied, under a
// running session by the next launch of its environment. They are bound
// into the sandbox by descriptor, and refreshed in place (the whole text
// written at offset 0, then cut to its length): a renamed file would leave
// the sandbox's bind on the old one, and a truncate-then-write would show a
// reader an empty file.
//
// Two refreshers keep /proc/stat and /proc/meminfo current every 500 ms
// while the session runs; the meminfo one follows the scope's control
// group, and backs off when it cannot find one (hybrid cgroups: no
// memory.current where the unified hierarchy would keep it), instead of
// starting systemctl twice a second for the session's life.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/bubblewrap.hpp"
#include "util/uuid.hpp"

namespace holvik::launcher {

// A running refresher; stops (within one period) when dropped.
class Refresher {
 public:
  Refresher() = default;
  explicit Refresher(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  Refresher(Refresher&&) noexcept = default;
  Refresher& operator=(Refresher&& other) noexcept;
  ~Refresher() { abort(); }
  void abort();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
};

// The session's synthetic files and their refreshers. Dropping it stops the
// refreshers and removes the files.
struct ProcfsOverlay {
  ProcfsOverlay() = default;
  ProcfsOverlay(ProcfsOverlay&& other) noexcept;
  ProcfsOverlay& operator=(ProcfsOverlay&&) = delete;
  ~ProcfsOverlay();

  std::filesystem::path dir;
  std::optional<uint64_t> memory_mb;
  // (synthetic file or directory, the path it covers in the sandbox), in
  // the order cpuinfo, stat, sys-cpu, meminfo.
  std::vector<std::pair<std::filesystem::path, std::string>> binds;
  std::optional<std::filesystem::path> stat_file;
  std::optional<std::filesystem::path> meminfo_file;
  uint32_t cpus = 1;  // visible CPUs with a CPU limit, else the host's
  Refresher stat_updater, meminfo_updater;
};

// Writes the session's files; none without limits or when nothing could be
// written. A host file that cannot be read leaves only its own file out.
std::optional<ProcfsOverlay> procfs_overlay(const std::filesystem::path& config_dir, const util::Uuid& session_id,
                                            std::optional<uint32_t> cpu_percent, std::optional<uint64_t> memory_mb);

// Adds "--ro-bind-fd" of each synthetic file before bubblewrap's "--", the
// file opened (without following links) as a bind source after the others.
void add_procfs_binds(sandbox::bubblewrap::BwrapArgs& args, const ProcfsOverlay& overlay);

// /proc/stat with the per-CPU lines below `cpus` and a total recomputed from
// them; none when no such line is left.
std::optional<std::string> synthetic_proc_stat(std::string_view host_stat, uint32_t cpus);
// /proc/meminfo with MemTotal the limit and MemFree/MemAvailable what the
// usage leaves; caches, slab and swap as 0.
std::string synthetic_meminfo_with_usage(std::string_view host_meminfo, uint64_t limit_bytes,
                                         std::optional<uint64_t> usage_bytes);

// Writes `text` over an existing file in place: at offset 0, then cut to
// its length. Never creates, renames or follows a link.
bool rewrite_in_place(const std::filesystem::path& file, std::string_view text);

// Starts the refreshers (first tick at once, then every 500 ms).
Refresher spawn_proc_stat_updater(std::filesystem::path stat_file, uint32_t cpus);
Refresher spawn_meminfo_updater(std::filesystem::path meminfo_file, std::string scope_unit, uint64_t memory_mb,
                                std::string host_meminfo,
                                std::filesystem::path cgroup_root = "/sys/fs/cgroup");

// Starts both where the overlay has their files (the meminfo one only with
// a memory limit and a scope, and when /proc/meminfo can be read).
void start_procfs_refreshers(ProcfsOverlay& overlay, const std::optional<std::string>& scope_unit);

}  // namespace holvik::launcher
