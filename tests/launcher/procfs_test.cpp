// Synthetic /proc and /sys files: the rewritten texts, the session's files,
// the in-place refresh a reader never sees empty, and the refreshers
// (against a control-group tree of the test's own and a recording
// systemctl stand-in: there is no user manager here).
#include "launcher/procfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/scope.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace holvik::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

TEST(SyntheticProcStat, KeepsTheVisibleCpusAndRecomputesTheTotal) {
  const std::string host =
      "cpu  100 1 50 1000 9 0 3 0 0 0\r\n"
      "cpu3 40 0 10 300 1 0 1 0 0 0\n"
      "cpu0 10 1 20 400 4 0 1 0 0 0\n"
      "cpu1 20 0 5 200 2 0 1 0 0 0\n"
      "cpu2 30 0 15 100 2 0 0 0 0 0\n"
      "cpux 1 2\n"
      "cpu9 no numbers\n"
      "intr 12345 0 1\n"
      "ctxt 999\n";
  EXPECT_EQ(synthetic_proc_stat(host, 2),
            "cpu 30 1 25 600 6 0 2 0 0 0\n"
            "cpu0 10 1 20 400 4 0 1 0 0 0\n"
            "cpu1 20 0 5 200 2 0 1 0 0 0\n"
            "cpux 1 2\n"
            "cpu9 no numbers\n"
            "intr 12345 0 1\n"
            "ctxt 999\n");
  // Saturating sums, and a short line adds nothing to the missing columns.
  EXPECT_EQ(synthetic_proc_stat("cpu0 18446744073709551615 5\ncpu1 1\n", 2), "cpu 18446744073709551615 5\ncpu0 18446744073709551615 5\ncpu1 1\n");
  EXPECT_EQ(synthetic_proc_stat("cpu  1 2\ncpu4 1 2\nintr 1\n", 2), std::nullopt);
}

TEST(SyntheticMeminfo, FollowsTheLimitAndUsage) {
  const std::string host =
      "MemTotal:       32000000 kB\n"
      "MemFree:        1000 kB\n"
      "Buffers:        5 kB\n"
      "Cached:         77 kB\n"
      "Active:         123 kB\n"
      "SwapTotal:      999 kB\n"
      "SReclaimable:   4 kB\n";
  const uint64_t limit = 512ull << 20;
  EXPECT_EQ(synthetic_meminfo_with_usage(host, limit, std::nullopt),
            "MemTotal:       524288 kB\n"
            "MemFree:       524288 kB\n"
            "Buffers:            0 kB\n"
            "Cached:            0 kB\n"
            "Active:         123 kB\n"
            "SwapTotal:            0 kB\n"
            "SReclaimable:            0 kB\n"
            "MemAvailable:       524288 kB\n");
  std::string used = synthetic_meminfo_with_usage(host, limit, 100ull << 20);
  EXPECT_NE(used.find("MemFree:       421888 kB\n"), std::string::npos) << used;
  EXPECT_NE(used.find("MemAvailable:       421888 kB\n"), std::string::npos) << used;
  std::string over = synthetic_meminfo_with_usage(host, limit, 600ull << 20);
  EXPECT_NE(over.find("MemFree:            0 kB\n"), std::string::npos) << over;
  EXPECT_EQ(synthetic_meminfo_with_usage("", 100, std::nullopt),
            "MemTotal:            1 kB\nMemFree:            1 kB\nMemAvailable:            1 kB\n");
}

TEST(ProcfsOverlay, SessionFilesForTheLimitsRemovedWithTheOverlay) {
  TempDir config;
  const uint32_t host = host_cpu_count();
  const uint32_t n = std::min(2u, host);
  const auto id = util::Uuid::new_v4();
  fs::path dir = config / ("ephemeral/procfs-overlay/" + id.hyphenated());
  {
    auto o = procfs_overlay(config.path(), id, 150, 512);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->dir, dir);
    EXPECT_EQ(o->cpus, n);
    std::vector<std::pair<fs::path, std::string>> want = {{dir / "cpuinfo", "/proc/cpuinfo"},
                                                          {dir / "stat", "/proc/stat"},
                                                          {dir / "sys-cpu", "/sys/devices/system/cpu"},
                                                          {dir / "meminfo", "/proc/meminfo"}};
    EXPECT_EQ(o->binds, want);
    std::string cpuinfo = slurp(dir / "cpuinfo");
    size_t blocks = 0;
    for (size_t at = 0; (at = cpuinfo.find("processor", at)) != std::string::npos; ++at) ++blocks;
    EXPECT_EQ(blocks, n);
    EXPECT_TRUE(cpuinfo.ends_with("\n\n"));
    EXPECT_EQ(slurp(dir / "sys-cpu/online"), n == 1 ? "0\n" : "0-1\n");
    EXPECT_EQ(slurp(dir / "sys-cpu/possible"), slurp(dir / "sys-cpu/online"));
    EXPECT_TRUE(fs::is_directory(dir / "sys-cpu/cpu0"));
    EXPECT_EQ(fs::is_directory(dir / "sys-cpu/cpu1"), n == 2);
    EXPECT_FALSE(fs::exists(dir / "sys-cpu/cpu2"));
    EXPECT_NE(slurp(dir / "meminfo").find("MemTotal:       524288 kB\n"), std::string::npos);
    EXPECT_TRUE(o->stat_file && o->meminfo_file);

    // The binds go to bubblewrap by descriptor, after the plan's sources.
    sandbox::bubblewrap::BwrapArgs args;
    args.argv = {"bwrap", "--ro-bind-fd", "20", "/x", "--", "tool"};
    args.terminator = 4;
    args.sources.push_back({util::UniqueFd(::open("/", O_PATH | O_CLOEXEC)), 20, "/"});
    add_procfs_binds(args, *o);
    EXPECT_EQ(args.argv, (std::vector<std::string>{"bwrap", "--ro-bind-fd", "20", "/x", "--ro-bind-fd", "21", "/proc/cpuinfo",
                                                   "--ro-bind-fd", "22", "/proc/stat", "--ro-bind-fd", "23",
                                                   "/sys/devices/system/cpu", "--ro-bind-fd", "24", "/proc/meminfo", "--",
                                                   "tool"}));
    ASSERT_EQ(args.sources.size(), 5u);
    struct stat a {}, b {};
    ::fstat(args.sources[4].fd.get(), &a);
    ::stat((dir / "meminfo").c_str(), &b);
    EXPECT_EQ(a.st_ino, b.st_ino);

    // Another session of the same environment has files of its own.
    auto other = procfs_overlay(config.path(), util::Uuid::new_v4(), std::nullopt, 256);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->binds.size(), 1u);
    EXPECT_NE(slurp(dir / "meminfo").find("MemTotal:       524288 kB\n"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(procfs_overlay(config.path(), id, std::nullopt, std::nullopt), std::nullopt);
}

// Written over in place: the same file (a bind follows it), never empty to
// a reader, never created, never through a link.
TEST(ProcfsOverlay, RewriteInPlaceIsNeverSeenEmpty) {
  TempDir dir;
  fs::path file = dir / "stat";
  std::ofstream(file) << "start\n";
  struct stat before {};
  ::stat(file.c_str(), &before);
  const std::string long_text(20000, 'x'), short_text = "short\n";
  std::atomic<bool> done{false};
  std::atomic<int> empty_reads{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(file);
      std::string s((std::istreambuf_iterator<char>(in)), {});
      if (s.empty()) ++empty_reads;
      ++reads;
    }
  });
  // At least 3,000 rewrites, and on until the reader has overlapped them
  // often enough (a loaded machine may not schedule it at first), ending
  // on the long text.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 3000 || i % 2 != 0 || (reads.load() <= 100 && std::chrono::steady_clock::now() < give_up); ++i)
    ASSERT_TRUE(rewrite_in_place(file, i % 2 ? long_text : short_text));
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 100);
  EXPECT_EQ(empty_reads.load(), 0);
  EXPECT_EQ(slurp(file), long_text);
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  EXPECT_FALSE(rewrite_in_place(dir / "missing", "x"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::create_symlink(file, dir / "link");
  EXPECT_FALSE(rewrite_in_place(dir / "link", "x"));
  EXPECT_EQ(slurp(file), long_text);
}

// A recording systemctl that answers ControlGroup from a file.
struct Systemctl {
  TempDir dir;
  ScopedEnv path{"PATH", (dir / "bin").native() + ":/usr/bin:/bin"};
  Systemctl() {
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin/systemctl") << "#!/bin/sh\necho \"$*\" >> " << (dir / "calls").native() << "\ncat "
                                         << (dir / "answer").native() << "\n";
    ::chmod((dir / "bin/systemctl").c_str(), 0755);
  }
  void answer(const std::string& group) { std::ofstream(dir / "answer", std::ios::trunc) << group << "\n"; }
  int calls() {
    std::ifstream in(dir / "calls");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "--user show --property=ControlGroup --value holvik-s.scope";
    return n;
  }
};

TEST(ProcfsRefresher, MeminfoFollowsTheScopeGroupInPlace) {
  Systemctl systemctl;
  TempDir root;
  fs::create_directories(root / "user.slice/holvik-s.scope");
  std::ofstream(root / "user.slice/holvik-s.scope/memory.current") << "104857600\n";
  std::ofstream(root / "user.slice/holvik-s.scope/memory.max") << "max\n";
  systemctl.answer("/user.slice/holvik-s.scope");
  TempDir dir;
  std::ofstream(dir / "meminfo") << "MemTotal: 1 kB\n";
  {
    Refresher r = spawn_meminfo_updater(dir / "meminfo", "holvik-s.scope", 512, "MemTotal: 9 kB\nMemFree: 9 kB\n", root.path());
    EXPECT_TRUE(eventually([&] { return slurp(dir / "meminfo").find("MemFree:       421888 kB") != std::string::npos; }))
        << slurp(dir / "meminfo");
    EXPECT_NE(slurp(dir / "meminfo").find("MemTotal:       524288 kB"), std::string::npos);
    // A tighter memory.max on the group counts; usage follows.
    std::ofstream(root / "user.slice/holvik-s.scope/memory.max", std::ios::trunc) << "268435456\n";
    std::ofstream(root / "user.slice/holvik-s.scope/memory.current", std::ios::trunc) << "0\n";
    EXPECT_TRUE(eventually([&] { return slurp(dir / "meminfo").find("MemFree:       262144 kB") != std::string::npos; }))
        << slurp(dir / "meminfo");
    EXPECT_EQ(systemctl.calls(), 1);  // looked up once while the group stays
  }
  // Aborted: the file stays as it was last written.
  std::string last = slurp(dir / "meminfo");
  std::ofstream(root / "user.slice/holvik-s.scope/memory.current", std::ios::trunc) << "1048576\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(slurp(dir / "meminfo"), last);
}

// Where the scope's group has no memory.current (hybrid cgroups, as on
// these machines), the lookups back off instead of running systemctl twice
// a second for the session's life.
TEST(ProcfsRefresher, MeminfoBacksOffWithoutAGroup) {
  Systemctl systemctl;
  TempDir root;
  systemctl.answer("/");  // the root: no memory.current there
  TempDir dir;
  std::ofstream(dir / "meminfo") << "MemTotal: 1 kB\n";
  {
    Refresher r = spawn_meminfo_updater(dir / "meminfo", "holvik-s.scope", 512, "MemTotal: 9 kB\n", root.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(4200));
  }
  // Without back-off about nine lookups; with it at 0, 0.5, 1.5 and 3.5 s.
  EXPECT_GE(systemctl.calls(), 2);
  EXPECT_LE(systemctl.calls(), 5);
  EXPECT_EQ(slurp(dir / "meminfo"), "MemTotal: 1 kB\n");
}

TEST(ProcfsRefresher, StatRefreshedFromTheHost) {
  TempDir dir;
  std::ofstream(dir / "stat") << "old\n";
  {
    Refresher r = spawn_proc_stat_updater(dir / "stat", 1);
    EXPECT_TRUE(eventually([&] { return slurp(dir / "stat").starts_with("cpu "); })) << slurp(dir / "stat");
  }
  std::string text = slurp(dir / "stat");
  EXPECT_NE(text.find("\ncpu0 "), std::string::npos);
  EXPECT_EQ(text.find("\ncpu1 "), std::string::npos);
}

}  // namespace
}  // namespace holvik::launcher
