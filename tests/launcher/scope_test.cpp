// Scopes, limits, freezing and thawing against recording stand-ins for
// systemd-run and systemctl on PATH (there is no user manager here): each
// records its exact argv, then answers as the real one would.
#include "launcher/scope.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/registry.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace holvik::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The temporary stream closes at the end of its statement, so the script is fully written before
// it is made executable and run. An existing file of that name is overwritten.
void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

// Records "argv0 arg1 …" one call per line.
constexpr char kRecord[] = "echo \"$(basename \"$0\") $*\" >> \"$(dirname \"$0\")/calls\"\n";

std::vector<std::string> calls(const fs::path& dir) {
  std::vector<std::string> out;
  std::ifstream in(dir / "calls");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The host's CPU count is an argument, so the expected CPU ranges do not depend on the machine
// that runs the test.
TEST(SystemdRunArgv, LimitsBecomePropertiesInOrder) {
  const util::Uuid id = util::Uuid::new_v4();
  const std::string unit = "--unit=holvik-" + id.hyphenated();
  struct Case {
    environment::ResourceLimits limits;
    uint32_t host_cpus;
    std::vector<std::string> properties;
  };
  // The limits are CPU percent, memory in megabytes and number of tasks. The CPU range is the
  // percentage rounded up to whole CPUs and capped at the host's count: 150% needs two, hence 0-1,
  // while 1000% would need ten but stops at 0-3 on four CPUs. An unset limit adds no property.
  std::vector<Case> cases = {
      {{150, {}, {}}, 8, {"--property=CPUQuota=150%", "--property=AllowedCPUs=0-1"}},
      {{50, {}, {}}, 8, {"--property=CPUQuota=50%", "--property=AllowedCPUs=0-0"}},
      {{1000, {}, {}}, 4, {"--property=CPUQuota=1000%", "--property=AllowedCPUs=0-3"}},
      {{{}, 2048, 256}, 8, {"--property=MemoryMax=2048M", "--property=TasksMax=256"}},
      {{200, 512, 64}, 8,
       {"--property=CPUQuota=200%", "--property=AllowedCPUs=0-1", "--property=MemoryMax=512M", "--property=TasksMax=64"}},
      {{}, 8, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = {"/usr/bin/systemd-run", "--user", "--scope", "--quiet", "--collect", unit};
    want.insert(want.end(), c.properties.begin(), c.properties.end());
    // The "--" keeps the wrapped command's own options, such as --args, from being read by
    // systemd-run.
    want.insert(want.end(), {"--", "bwrap", "--args", "8"});
    EXPECT_EQ(systemd_run_argv("/usr/bin/systemd-run", {"bwrap", "--args", "8"}, c.limits, id, c.host_cpus), want);
  }
  // The count never falls below one, be it for a zero quota or a host count of zero; 101% already
  // rounds up to two.
  EXPECT_EQ(visible_cpu_count(0, 8), 1u);
  EXPECT_EQ(visible_cpu_count(101, 8), 2u);
  EXPECT_EQ(visible_cpu_count(300, 0), 1u);
}

TEST(HostCpuCount, CountsProcessorBlocksElseFallsBack) {
  // Spaces before the word and around the colon are tolerated, so the third block counts too.
  std::string three = "processor\t: 0\nmodel name\t: X\n\nprocessor\t: 1\n\n  processor : 2\nflags: a\n\n";
  EXPECT_EQ(host_cpu_count_from(three), 3u);
  // The standard library may return 0 when it does not know the number, hence the lower bound of
  // one.
  uint32_t fallback = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(host_cpu_count_from(std::string("model name: X\n\nflags: y\n")), fallback);
  // No text at all is treated like a text without processor lines.
  EXPECT_EQ(host_cpu_count_from(std::nullopt), fallback);
  EXPECT_GE(host_cpu_count(), 1u);
  // The child's CPUs are the first of ours.
  auto two = first_allowed_cpus(2);
  // On a machine with a single CPU the request for two yields one.
  EXPECT_EQ(two.size(), std::min<size_t>(2, host_cpu_count()));
}

TEST(CgroupFiles, NumbersAndMemoryMax) {
  TempDir dir;
  struct Case {
    const char* text;
    std::optional<uint64_t> number, memory_max;
  };
  // The two readers differ on "0": it is a valid number but not a usable memory limit. Surrounding
  // blanks and a plus sign are accepted, while trailing letters, an empty file and a value too
  // large for 64 bits give nothing.
  std::vector<Case> cases = {
      {"max\n", std::nullopt, std::nullopt},
      {"0\n", 0, std::nullopt},
      {"1073741824\n", 1073741824ull, 1073741824ull},
      {"  +42 \n", 42, 42},
      {"18446744073709551616", std::nullopt, std::nullopt},  // one past u64
      {"12k", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The file is truncated for each row, so no digits of a longer earlier value remain, and it is
    // closed before it is read.
    std::ofstream(dir / "memory.max", std::ios::trunc) << c.text;
    EXPECT_EQ(read_u64_file(dir / "memory.max"), c.number) << c.text;
    EXPECT_EQ(read_cgroup_memory_max(dir.path()), c.memory_max) << c.text;
  }
  // The first reader takes the file itself, the second the cgroup directory; a missing path gives
  // no value in both.
  EXPECT_EQ(read_u64_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_cgroup_memory_max(dir / "missing"), std::nullopt);
}

TEST(ScopeCgroup, ResolvedThroughSystemctlBelowTheRoot) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "root/user.slice/holvik-x.scope");
  ScopedEnv path("PATH", (dir / "bin").native() + ":/usr/bin:/bin");
  // The output and exit code come from two files beside the script, so each row changes the
  // behaviour by rewriting them.
  write_script(dir / "bin/systemctl", std::string(kRecord) + "cat \"$(dirname \"$0\")/answer\"; exit $(cat \"$(dirname \"$0\")/status\")\n");
  struct Case {
    const char* answer;
    int status;
    std::optional<fs::path> want;
  };
  // The answer is appended to the given root, so "/" means the root itself. A directory that does
  // not exist, a path climbing out with "..", an empty answer and a failed call all give nothing,
  // the last even though its output names a real directory.
  std::vector<Case> cases = {
      {"/user.slice/holvik-x.scope\n", 0, dir / "root/user.slice/holvik-x.scope"},
      {"/\n", 0, dir / "root"},
      {"/user.slice/gone.scope\n", 0, std::nullopt},
      {"/../../etc\n", 0, std::nullopt},
      {"\n", 0, std::nullopt},
      {"/user.slice/holvik-x.scope\n", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "bin/answer", std::ios::trunc) << c.answer;
    std::ofstream(dir / "bin/status", std::ios::trunc) << c.status;
    EXPECT_EQ(resolve_scope_cgroup_path("holvik-x.scope", dir / "root"), c.want) << c.answer;
  }
  // The calls pile up over the rows; the first one is enough, since the arguments are the same for
  // each.
  EXPECT_EQ(calls(dir / "bin").front(), "systemctl --user show --property=ControlGroup --value holvik-x.scope");
}

// Builds a session in which just the environment and the scope unit vary, the two fields that
// decide whether freezing reaches it.
std::unique_ptr<LaunchSession> scoped_session(std::optional<util::Uuid> env, std::optional<std::string> unit) {
  SessionInfo info;
  info.id = util::Uuid::new_v4();
  info.profile_id = "x";
  info.workspace = "/tmp";
  info.environment_id = env;
  info.scope_unit = std::move(unit);
  return std::make_unique<LaunchSession>(std::move(info));
}

// Freezing touches only the environment's scoped sessions, one systemctl
// call each; a failure is counted, the others still run.
TEST(FreezeThaw, OneSystemctlPerScopeOfTheEnvironment) {
  TempDir dir;
  ScopedEnv path("PATH", dir.path().native() + ":/usr/bin:/bin");
  // The arguments are --user, the verb and the unit, so $3 is the unit name, and units with "bad"
  // in it fail with a message on stderr.
  write_script(dir / "systemctl", std::string(kRecord) +
                                      "case \"$3\" in *bad*) echo \"  Failed to freeze unit $3: \\377nope  \" >&2; exit 1;; esac\n");
  const util::Uuid env = util::Uuid::new_v4(), other = util::Uuid::new_v4();
  LaunchRegistry registry;
  EXPECT_EQ(registry.freeze_environment(env).succeeded, 0u);  // nothing running: nothing runs
  EXPECT_TRUE(calls(dir.path()).empty());

  // Of the five sessions two qualify, holvik-a and holvik-bad; the others lack a scope, belong to
  // another environment or have none. The failing one is added last.
  registry.add(scoped_session(env, "holvik-a.scope"));
  registry.add(scoped_session(env, std::nullopt));  // launched without a scope
  registry.add(scoped_session(other, "holvik-other.scope"));
  registry.add(scoped_session(std::nullopt, "holvik-bare.scope"));
  registry.add(scoped_session(env, "holvik-bad.scope"));

  ScopeCounts frozen = registry.freeze_environment(env);
  EXPECT_EQ(frozen.succeeded, 1u);
  EXPECT_EQ(frozen.failed, 1u);
  // The earlier failure to freeze does not exclude the unit from thawing; both units are tried
  // again.
  ScopeCounts thawed = registry.thaw_environment(env);
  EXPECT_EQ(thawed.succeeded, 1u);
  EXPECT_EQ(thawed.failed, 1u);
  EXPECT_EQ(calls(dir.path()), (std::vector<std::string>{"systemctl --user freeze holvik-a.scope",
                                                  "systemctl --user freeze holvik-bad.scope",
                                                  "systemctl --user thaw holvik-a.scope",
                                                  "systemctl --user thaw holvik-bad.scope"}));
  // The error text starts with the command that failed. The blanks around its stderr are trimmed
  // and the invalid byte becomes U+FFFD. This call comes after the check of the call list because
  // it adds a record itself.
  EXPECT_EQ(scope_verb("freeze", "holvik-bad.scope"),
            "systemctl --user freeze holvik-bad.scope: Failed to freeze unit holvik-bad.scope: \xEF\xBF\xBDnope");

  // That directory is never created, so no systemctl is found and the failure to start it becomes
  // the error text.
  ScopedEnv no_path("PATH", (dir / "empty").native());
  EXPECT_EQ(scope_verb("thaw", "holvik-a.scope"), "systemctl spawn: No such file or directory");
}

// systemd-run counts only when it really starts a scope: here (no user
// manager) the real one fails with "Failed to connect to bus".
TEST(SystemdRunProbe, UsableOnlyWhenItRunsTheCommand) {
  TempDir dir;
  for (const char* d : {"good", "broken"}) fs::create_directories(dir / d);
  write_script(dir / "good/systemd-run", std::string(kRecord) +
                                             "[ \"$1 $2 $3 $4\" = '--user --scope --quiet --collect' ] || exit 99\n"
                                             "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
  write_script(dir / "broken/systemd-run", std::string(kRecord) + "echo 'Failed to connect to bus: No medium found' >&2; exit 1\n");
  {
    ScopedEnv path("PATH", (dir / "good").native() + ":/usr/bin:/bin");
    ASSERT_EQ(usable_systemd_run(), dir / "good/systemd-run");
    EXPECT_TRUE(systemd_run_usable());  // remembered: one probe
    std::vector<std::string> seen = calls(dir / "good");
    ASSERT_EQ(seen.size(), 1u);
    // The probe runs under a unit name of its own, apart from the names that sessions get.
    EXPECT_TRUE(seen[0].starts_with("systemd-run --user --scope --quiet --collect --unit=holvik-probe-")) << seen[0];
    EXPECT_TRUE(seen[0].ends_with(" -- /usr/bin/true")) << seen[0];
    auto id = util::Uuid::new_v4();
    ScopedCommand wrapped = maybe_wrap_systemd_run({"bwrap"}, {}, id);
    // The argument given to systemd-run is the name without a suffix; the unit reported back has
    // ".scope" added, the form that systemctl is given later.
    EXPECT_EQ(wrapped.scope_unit, "holvik-" + id.hyphenated() + ".scope");
    EXPECT_EQ(wrapped.argv.front(), (dir / "good/systemd-run").native());
  }
  {
    ScopedEnv path("PATH", (dir / "broken").native() + ":/usr/bin:/bin");
    // The good result was remembered a moment ago, so this also shows that it is not carried over
    // to a different PATH.
    EXPECT_FALSE(systemd_run_usable());
    // Without a usable systemd-run the command comes back unchanged and without a unit, and the
    // limits asked for are not applied through a scope.
    ScopedCommand bare = maybe_wrap_systemd_run({"bwrap", "x"}, {150, 512, 8}, util::Uuid::new_v4());
    EXPECT_EQ(bare.argv, (std::vector<std::string>{"bwrap", "x"}));
    EXPECT_EQ(bare.scope_unit, std::nullopt);
  }
  // Here systemd-run is not found at all, as the directory does not exist, which gives the same
  // answer as one that fails.
  ScopedEnv path("PATH", (dir / "none").native());
  EXPECT_FALSE(systemd_run_usable());
}

}  // namespace
}  // namespace holvik::launcher
