/*
 * Decides whether a session's command can run inside a systemd user scope, builds that command
 * line, and later acts on the scope through systemctl. maybe_wrap_systemd_run asks
 * usable_systemd_run, which answers from g_probe or runs a trial scope, and falls back to the
 * plain argv when there is none. The unit name it returns is what scope_verb and
 * resolve_scope_cgroup_path expect, and the directory found by the latter feeds
 * read_cgroup_memory_max. Failures come back as empty optionals or as text.
 */
#include "launcher/scope.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "process/find.hpp"
#include "process/run.hpp"
#include "state/read_file.hpp"
#include "util/format.hpp"
#include "util/guarded.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace holvik::launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "holvik_desktop_lib::launcher";
constexpr auto kProbeLimit = std::chrono::seconds(5);
constexpr auto kSystemctlLimit = std::chrono::seconds(10);
constexpr size_t kSmallFileCap = 64 * 1024;
// /proc/cpuinfo grows with a block per CPU, so it gets a far larger cap than single-value files.
constexpr size_t kCpuinfoCap = 8 * 1024 * 1024;
constexpr size_t kOutputCap = 64 * 1024;

std::optional<std::string> read_text(const fs::path& path, size_t cap) {
  auto r = state::read_regular_file(path, cap);
  if (!r.ok() || !r.value()) return std::nullopt;
  return std::move(*r.value());
}

// The probe's verdict for one systemd-run file (path and identity).
struct ProbeMemo {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  bool usable = false;
};
// Holds one verdict only: a different systemd-run file replaces it. The lock covers the comparison
// and the store, not the probe between them.
util::Guarded<std::optional<ProbeMemo>> g_probe{"scope probe lock poisoned"};

// Runs `true` through the same --user --scope path a session takes, so success shows that the user
// manager answers. The random unit name keeps concurrent probes from colliding, and stderr is
// captured because the warning quotes it.
bool probe(const fs::path& systemd_run) {
  auto truth = process::find_on_path("true", util::env_or_empty("PATH"));
  if (!truth) truth = "/bin/true";
  std::vector<std::string> argv = {systemd_run.native(), "--user", "--scope", "--quiet", "--collect",
                                   "--unit=holvik-probe-" + util::Uuid::new_v4().hyphenated(), "--", truth->native()};
  process::RunOptions opts;
  opts.time_limit = kProbeLimit;
  opts.output_cap = kOutputCap;
  opts.err = process::Output::Capture;
  process::RunResult r = process::run(argv, user_manager_environment(), opts);
  if (!r.succeeded())
    util::log::warn(kLogTarget, "`systemd-run` cannot start a user scope here ({}); sessions run without one",
                    util::trim_unicode(util::lossy_utf8(r.err)));
  return r.succeeded();
}

}  // namespace

std::string scope_unit_base(const util::Uuid& session_id) { return "holvik-" + session_id.hyphenated(); }

// Counts blocks separated by a blank line that hold a line starting with "processor", at most one
// per block. "processor : 0\n\nprocessor : 1\n\n" gives 2: the last separator leaves an empty
// block, which adds nothing. A text with no such block falls through to the thread library, whose
// 0 for "unknown" becomes 1.
uint32_t host_cpu_count_from(const std::optional<std::string>& cpuinfo) {
  if (cpuinfo) {
    uint32_t count = 0;
    size_t start = 0;
    while (start <= cpuinfo->size()) {
      size_t end = cpuinfo->find("\n\n", start);
      std::string_view block = std::string_view(*cpuinfo).substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t line_start = 0;
      while (line_start <= block.size()) {
        size_t nl = block.find('\n', line_start);
        std::string_view line = block.substr(line_start, nl == std::string_view::npos ? std::string_view::npos : nl - line_start);
        size_t first = line.find_first_not_of(" \t\r\f\v");
        if (first != std::string_view::npos && line.substr(first).starts_with("processor")) {
          ++count;
          break;
        }
        if (nl == std::string_view::npos) break;
        line_start = nl + 1;
      }
      if (end == std::string::npos) break;
      start = end + 2;
    }
    if (count > 0) return count;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

uint32_t host_cpu_count() { return host_cpu_count_from(read_text("/proc/cpuinfo", kCpuinfoCap)); }

uint32_t visible_cpu_count(uint32_t cpu_percent, uint32_t host_cpus) {
  // Rounds up without adding to cpu_percent first, which could overflow: 250 gives 2 + 1 = 3, 200
  // gives 2, and 0 is raised to 1.
  uint32_t wanted = std::max<uint32_t>(cpu_percent / 100 + (cpu_percent % 100 != 0), 1);
  return std::min(std::max<uint32_t>(host_cpus, 1), wanted);
}

std::vector<int> first_allowed_cpus(uint32_t n) {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  // When the mask cannot be read, CPUs 0 to n-1 are assumed. Otherwise a mask of {2, 3, 6} with n
  // = 2 gives {2, 3}, so the numbers need not start at 0.
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) {
    for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<int>(i));
    return out;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE && out.size() < n; ++cpu)
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  return out;
}

std::vector<std::string> systemd_run_argv(const fs::path& systemd_run, const std::vector<std::string>& argv,
                                          const environment::ResourceLimits& limits, const util::Uuid& session_id,
                                          uint32_t host_cpus) {
  std::vector<std::string> out = {systemd_run.native(), "--user", "--scope", "--quiet", "--collect",
                                  "--unit=" + scope_unit_base(session_id)};
  if (limits.cpu_percent) {
    out.push_back(util::format("--property=CPUQuota={}%", *limits.cpu_percent));
    // visible_cpu_count is at least 1, so the subtraction cannot wrap. A limit of 250 on 8 CPUs
    // gives CPUQuota=250% and AllowedCPUs=0-2.
    out.push_back(util::format("--property=AllowedCPUs=0-{}", visible_cpu_count(*limits.cpu_percent, host_cpus) - 1));
  }
  if (limits.memory_mb) out.push_back(util::format("--property=MemoryMax={}M", *limits.memory_mb));
  if (limits.max_tasks) out.push_back(util::format("--property=TasksMax={}", *limits.max_tasks));
  // Ends systemd-run's own options, so flags in argv reach the tool instead of being read as scope
  // options.
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> user_manager_environment() {
  std::vector<std::string> env;
  for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PATH"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

std::optional<fs::path> usable_systemd_run() {
  auto path = process::find_on_path("systemd-run", util::env_or_empty("PATH"));
  if (!path) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::nullopt;
  // The file's identity is part of the key, so replacing or updating systemd-run at the same path
  // leads to a new probe. A negative verdict is remembered too: while the file is unchanged, later
  // calls return none without trying again.
  ProbeMemo key{path->native(), st.st_dev, st.st_ino,
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, false};
  {
    auto memo = g_probe.lock();
    if (*memo && (*memo)->path == key.path && (*memo)->dev == key.dev && (*memo)->ino == key.ino &&
        (*memo)->mtime_ns == key.mtime_ns)
      return (*memo)->usable ? std::optional(*path) : std::nullopt;
  }
  key.usable = probe(*path);  // no lock held while it runs
  *g_probe.lock() = key;
  return key.usable ? std::optional(*path) : std::nullopt;
}

ScopedCommand maybe_wrap_systemd_run(std::vector<std::string> argv, const environment::ResourceLimits& limits,
                                     const util::Uuid& session_id) {
  auto systemd_run = usable_systemd_run();
  if (!systemd_run) {
    util::log::warn(kLogTarget,
                    "`systemd-run` not usable — launching without a scope; Suspend/Resume and resource caps will be "
                    "unavailable for this session");
    return {std::move(argv), std::nullopt};
  }
  // The base name and ".scope" must match the --unit given in systemd_run_argv, since later
  // systemctl calls find the scope by this string.
  return {systemd_run_argv(*systemd_run, argv, limits, session_id, host_cpu_count()),
          scope_unit_base(session_id) + ".scope"};
}

// A missing systemctl and a failed spawn give the same kind of text, so the caller handles both
// alike.
std::optional<std::string> scope_verb(std::string_view verb, const std::string& unit) {
  auto systemctl = process::find_on_path("systemctl", util::env_or_empty("PATH"));
  if (!systemctl) return util::format("systemctl spawn: {}", util::os_error_text(ENOENT));
  process::RunOptions opts;
  opts.time_limit = kSystemctlLimit;
  opts.output_cap = kOutputCap;
  opts.err = process::Output::Capture;
  process::RunResult r = process::run({systemctl->native(), "--user", std::string(verb), unit}, user_manager_environment(), opts);
  if (!r.started()) return util::format("systemctl spawn: {}", util::os_error_text(r.spawn_error));
  if (r.succeeded()) return std::nullopt;
  std::string why = util::trim_unicode(util::lossy_utf8(r.err));
  // Replaces whatever stderr held, because a call cut off by the time limit may have written
  // nothing useful.
  if (r.timed_out) why = util::format("no answer within {} s", kSystemctlLimit.count());
  return util::format("systemctl --user {} {}: {}", verb, unit, why);
}

std::optional<fs::path> resolve_scope_cgroup_path(const std::string& unit, const fs::path& root) {
  auto systemctl = process::find_on_path("systemctl", util::env_or_empty("PATH"));
  if (!systemctl) return std::nullopt;
  process::RunOptions opts;
  opts.time_limit = kSystemctlLimit;
  opts.output_cap = kOutputCap;
  process::RunResult r = process::run({systemctl->native(), "--user", "show", "--property=ControlGroup", "--value", unit},
                                      user_manager_environment(), opts);
  if (!r.succeeded()) return std::nullopt;
  std::string group = util::trim_unicode(util::lossy_utf8(r.out));
  if (group.empty()) return std::nullopt;
  // The leading slash has to go, because joining an absolute path with `/` would discard root:
  // "/user.slice/a.scope" becomes "/sys/fs/cgroup/user.slice/a.scope". A group of just "/" means
  // root itself.
  size_t first = group.find_first_not_of('/');
  fs::path dir = first == std::string::npos ? root : root / group.substr(first);
  // A control group never climbs out of the hierarchy.
  for (const auto& part : dir)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::nullopt;
  return dir;
}

// " +42\n" gives 42. "max", "-1", a lone "+" and empty text give none, as does
// 18446744073709551616, which is one too large for 64 bits. The view points into the trimmed copy,
// which must outlive it.
std::optional<uint64_t> parse_u64(std::string_view text) {
  std::string t = util::trim_unicode(text);
  std::string_view v = t;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

std::optional<uint64_t> read_u64_file(const fs::path& path) {
  auto text = read_text(path, kSmallFileCap);
  if (!text) return std::nullopt;
  return parse_u64(*text);
}

std::optional<uint64_t> read_cgroup_memory_max(const fs::path& cgroup_dir) {
  auto v = read_u64_file(cgroup_dir / "memory.max");
  // Zero is folded into none, so a caller that gets a value can divide by it.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

}  // namespace holvik::launcher
