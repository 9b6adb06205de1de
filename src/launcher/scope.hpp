#pragma once
// Systemd user scopes and resource limits of sessions, and freezing and
// thawing them.
//
// A session runs inside a transient scope "holvik-<session id>.scope" when
// `systemd-run` on PATH really reaches a user manager: being installed is
// not enough (without a user manager it fails with "Failed to connect to
// bus" and never runs the command, so every launch would die at once). It
// is probed once per `systemd-run` file; without a usable one a session
// runs unscoped, and `systemd_run_usable` says so to the page.
//
// The scope carries the environment's CPU, memory and task limits. CPU
// limits are also applied as CPU affinity of the started child (the first N
// CPUs we may run on): a user manager that delegates no cpuset (Debian 12's)
// ignores AllowedCPUs=, and without a scope nothing else would hold them.
//
// Every systemd-run and systemctl call has a time limit; none runs with a
// lock held.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/environment.hpp"
#include "util/uuid.hpp"

namespace holvik::launcher {

// "holvik-<id>" (the unit name without ".scope").
std::string scope_unit_base(const util::Uuid& session_id);

// Host CPUs: the processor blocks of /proc/cpuinfo, else the available
// parallelism, at least 1.
uint32_t host_cpu_count();
// The same from a /proc/cpuinfo text (none: unreadable).
uint32_t host_cpu_count_from(const std::optional<std::string>& cpuinfo);
// N for a CPU limit of `cpu_percent`: min(max(host, 1), max(ceil(p/100), 1)).
uint32_t visible_cpu_count(uint32_t cpu_percent, uint32_t host_cpus);
// The first `n` CPUs of this process's affinity mask (all of them when it
// has fewer), for the child's affinity.
std::vector<int> first_allowed_cpus(uint32_t n);

// The systemd-run command line that starts `argv` in the session's scope
// with the limits as properties.
std::vector<std::string> systemd_run_argv(const std::filesystem::path& systemd_run, const std::vector<std::string>& argv,
                                          const environment::ResourceLimits& limits, const util::Uuid& session_id,
                                          uint32_t host_cpus);

// The usable systemd-run on PATH, or none. Probed (a scope around `true`,
// 5 s limit) once per file; blocking.
std::optional<std::filesystem::path> usable_systemd_run();
inline bool systemd_run_usable() { return usable_systemd_run().has_value(); }

struct ScopedCommand {
  std::vector<std::string> argv;
  std::optional<std::string> scope_unit;  // "holvik-<id>.scope" when wrapped
};
// `argv` inside the session's scope when a usable systemd-run exists, else
// unchanged and no unit (logged). Blocking (the probe, once).
ScopedCommand maybe_wrap_systemd_run(std::vector<std::string> argv, const environment::ResourceLimits& limits,
                                     const util::Uuid& session_id);

// What systemd-run and systemctl need of our environment to reach the user
// manager: XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and PATH, when set.
std::vector<std::string> user_manager_environment();

// `systemctl --user <verb> <unit>` ("freeze" or "thaw"); none on success,
// else the failure text ("systemctl spawn: …" or "systemctl --user <verb>
// <unit>: <its error output>").
std::optional<std::string> scope_verb(std::string_view verb, const std::string& unit);

// The control-group directory of a scope unit under `root`, or none.
std::optional<std::filesystem::path> resolve_scope_cgroup_path(const std::string& unit,
                                                               const std::filesystem::path& root = "/sys/fs/cgroup");
// memory.max of a control group in bytes; none for "max", 0, or no number.
std::optional<uint64_t> read_cgroup_memory_max(const std::filesystem::path& cgroup_dir);
// An unsigned decimal number (one leading "+" accepted), white space trimmed.
std::optional<uint64_t> read_u64_file(const std::filesystem::path& path);
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace holvik::launcher
