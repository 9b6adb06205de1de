// Starting children: exactly the descriptors, environment, group, CPUs and
// signal state asked for, and an owner that leaves nothing running.
#include "process/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "process/async_wait.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace holvik::process {
namespace {

using util::UniqueFd;

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  std::string drain() {
    write.reset();
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }
};

// Runs `sh -c script` as spec says, with stdout into a pipe, and returns
// what it printed and how it ended.
std::pair<std::string, ExitStatus> sh(const std::string& script, Spec spec = {}) {
  Pipe out;
  spec.argv = {"/bin/sh", "-c", script};
  if (spec.env.empty()) spec.env = {"PATH=/usr/bin:/bin"};
  spec.fds.push_back({1, out.write.get()});
  auto child = spawn(spec);
  if (!child.ok()) return {child.error().text, {}};
  std::string text = out.drain();
  return {text, child->wait()};
}

TEST(Spawn, ChildGetsExactlyTheMappedDescriptors) {
  // A descriptor of ours without close-on-exec must not leak; two mapped
  // descriptors whose numbers cross (ours at 100 becomes the child's 101
  // and the other way round) must arrive intact, and so must one from
  // above every mapped number (ours at 150 becomes the child's 5) with
  // unmapped numbers on both sides of its target.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  UniqueFd leaky_above(::fcntl(leaky.get(), F_DUPFD, 200));  // above every mapped number
  ASSERT_TRUE(leaky && leaky_above);
  Pipe a, b, c;
  UniqueFd at100(::fcntl(a.read.get(), F_DUPFD_CLOEXEC, 100)), at101(::fcntl(b.read.get(), F_DUPFD_CLOEXEC, 101));
  UniqueFd at150(::fcntl(c.read.get(), F_DUPFD_CLOEXEC, 150));
  ASSERT_EQ(at100.get(), 100);
  ASSERT_EQ(at101.get(), 101);
  ASSERT_EQ(at150.get(), 150);
  ASSERT_EQ(::write(a.write.get(), "A", 1), 1);
  ASSERT_EQ(::write(b.write.get(), "B", 1), 1);
  ASSERT_EQ(::write(c.write.get(), "C", 1), 1);
  a.write.reset();
  b.write.reset();
  c.write.reset();
  // Looked at from here once spawn has returned (the program has been
  // executed, so its table is final): a shell would open descriptors of its
  // own while answering.
  auto child = spawn({.argv = {"/bin/sleep", "30"}, .fds = {{101, 100}, {100, 101}, {5, 150}}});
  ASSERT_TRUE(child.ok()) << child.error().text;
  const auto fd_dir = std::filesystem::path("/proc") / std::to_string(child->pid()) / "fd";
  // The program's loader opens its libraries for a moment after the exec;
  // a leaked descriptor stays, so a table that settles on these is right.
  const std::set<std::string> want = {"0", "1", "2", "5", "100", "101"};
  std::set<std::string> held;
  for (int i = 0; i < 200 && held != want; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held.clear();
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) held.insert(entry.path().filename());
  }
  EXPECT_EQ(held, want);
  EXPECT_EQ(testing::read_all(fd_dir / "100"), "B");
  EXPECT_EQ(testing::read_all(fd_dir / "101"), "A");
  EXPECT_EQ(testing::read_all(fd_dir / "5"), "C");
  // Standard streams not mapped are /dev/null, never ours.
  for (const char* stream : {"0", "1", "2"})
    EXPECT_EQ(std::filesystem::read_symlink(fd_dir / stream), "/dev/null") << stream;
}

TEST(Spawn, EnvironmentGroupCpusAndSignalsAreExactlyAsAsked) {
  Spec only_env;
  only_env.env = {"ONLY=this"};
  auto [env, s1] = sh("/usr/bin/env | grep -v '^PWD='", only_env);  // the shell adds PWD itself
  EXPECT_EQ(env, "ONLY=this\n");

  // Ignored and blocked signals of ours are not passed on, the real-time
  // signal the C library keeps for itself included (a parent of ours may
  // have ignored it: the raw call, as the library refuses it).
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } ignore_rt{SIG_IGN, 0, nullptr, 0}, old_rt{};
  ASSERT_EQ(::syscall(SYS_rt_sigaction, 32, &ignore_rt, &old_rt, sizeof ignore_rt.mask), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto [sig, s2] = sh("grep -E '^Sig(Blk|Ign)' /proc/self/status");
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::syscall(SYS_rt_sigaction, 32, &old_rt, nullptr, sizeof old_rt.mask);
  EXPECT_EQ(sig, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  Spec cpus;
  cpus.cpus = {0};
  auto [allowed, s3] = sh("grep Cpus_allowed_list /proc/self/status", cpus);
  EXPECT_EQ(allowed, "Cpus_allowed_list:\t0\n");

  struct Row {
    Group group;
    const char* expected;
  } rows[] = {
      {Group::Same, "same group, same session"},
      {Group::New, "own group, same session"},
      {Group::NewSession, "own group, own session"},
  };
  for (const auto& row : rows) {
    Spec spec;
    spec.group = row.group;
    spec.argv = {"/bin/sleep", "5"};
    auto child = spawn(spec);
    ASSERT_TRUE(child.ok()) << child.error().text;
    pid_t pid = child->pid();
    std::string seen = std::string(::getpgid(pid) == pid ? "own group" : ::getpgid(pid) == ::getpgrp() ? "same group" : "?") +
                       ", " + (::getsid(pid) == pid ? "own session" : ::getsid(pid) == ::getsid(0) ? "same session" : "?");
    EXPECT_EQ(seen, row.expected);
  }
}

TEST(Spawn, FailuresToStartAreReportedWithTheChildsError) {
  testing::TempDir tmp;
  testing::write_all(tmp / "not-executable", "#!/bin/sh\n");
  testing::write_all(tmp / "no-interpreter", "no shebang line\n");
  ::chmod((tmp / "no-interpreter").c_str(), 0755);
  struct Row {
    std::string program;
    int error;
  } rows[] = {
      {"/nonexistent/program", ENOENT},
      {(tmp / "not-executable").string(), EACCES},
      {(tmp / "no-interpreter").string(), ENOEXEC},
      {"", ENOENT},
  };
  for (const auto& row : rows) {
    auto child = spawn({.argv = {row.program}});
    ASSERT_FALSE(child.ok()) << row.program;
    EXPECT_EQ(child.error().error_number, row.error) << row.program;
    EXPECT_EQ(child.error().text, "start " + row.program + ": " + util::os_error_text(row.error));
  }
  Spec bad_dir{.argv = {"/bin/true"}, .cwd = "/nonexistent"};
  EXPECT_EQ(spawn(bad_dir).error().error_number, ENOENT);
  Spec bad_fd{.argv = {"/bin/true"}, .fds = {{5, 1'000'000}}};
  EXPECT_EQ(spawn(bad_fd).error().error_number, EBADF);
  // A refusal from the last step in the child is the spawn's error.
  Spec refused{.argv = {"/bin/true"}, .before_exec = []() noexcept { return EPERM; }};
  EXPECT_EQ(spawn(refused).error().error_number, EPERM);
  Spec no_session{.argv = {"/bin/true"}, .group = Group::New, .controlling_terminal = true};
  EXPECT_EQ(spawn(no_session).error().error_number, EINVAL);
}

// Written by the child before it execs: where the write lands shows whether
// the child ran in our memory or in a copy of it.
std::atomic<pid_t> g_seen_in_child{0};

TEST(Spawn, ChildRunsInOurMemoryUntilExecInsteadOfACopy) {
  // A copy of a large application costs tens of milliseconds per start; a
  // child sharing our memory costs nothing of the kind. The step that runs
  // last in the child writes its pid into our memory: in a copy the write
  // would be lost.
  g_seen_in_child = 0;
  Spec spec{.argv = {"/bin/true"}, .before_exec = []() noexcept {
              g_seen_in_child = static_cast<pid_t>(::syscall(SYS_getpid));
              return 0;
            }};
  auto child = spawn(spec);
  ASSERT_TRUE(child.ok()) << child.error().text;
  EXPECT_EQ(g_seen_in_child.load(), child->pid());
  // The pidfd came with the child: it names this child and no other.
  EXPECT_NE(testing::read_all("/proc/self/fdinfo/" + std::to_string(child->pidfd())).find(
                "Pid:\t" + std::to_string(child->pid()) + "\n"),
            std::string::npos);
  EXPECT_EQ(child->wait(), (ExitStatus{0, 0}));
}

TEST(Spawn, StartsFromManyThreadsAtOnceKeepEachChildsOwnVector) {
  // Children started side by side each run on a stack of their own: each
  // prints exactly its own arguments into exactly its own pipe.
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        std::string word = "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(static_cast<size_t>(i * 97), 'x');
        Spec spec;
        spec.env = {"WORD=" + word};
        auto [out, status] = sh("printf '%s|%s' " + word + " \"$WORD\"", spec);
        if (!status.success()) failures[t].push_back("exit " + std::to_string(status.code));
        if (out != word + "|" + word) failures[t].push_back(out);
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
}

bool gone(pid_t pid) {
  // Gone, or a zombie waiting for whoever adopted it.
  std::string stat = testing::read_all("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

TEST(ChildProcess, DroppingItKillsTheGroupAndReaps) {
  Pipe out;
  pid_t child_pid = -1;
  {
    auto child = spawn({.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, .fds = {{1, out.write.get()}}});
    ASSERT_TRUE(child.ok());
    child_pid = child->pid();
    out.write.reset();
    char buf[32] = {};
    ASSERT_GT(::read(out.read.get(), buf, sizeof buf - 1), 0);
    pid_t grandchild = std::stoi(buf);
    ASSERT_FALSE(gone(grandchild));
    auto start = std::chrono::steady_clock::now();
    *child = ChildProcess();  // dropped while running
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    for (int i = 0; i < 100 && !gone(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(grandchild));
  }
  // Reaped: no zombie of ours is left.
  EXPECT_TRUE(testing::read_all("/proc/" + std::to_string(child_pid) + "/stat").empty());
}

TEST(ChildProcess, WaitsByDeadlineSignalAndAsio) {
  auto sleeper = spawn({.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(sleeper.ok());
  EXPECT_EQ(sleeper->try_wait(), std::nullopt);
  EXPECT_EQ(sleeper->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)), std::nullopt);
  sleeper->signal(SIGTERM);
  EXPECT_EQ(sleeper->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)),
            (ExitStatus{-1, SIGTERM}));
  EXPECT_TRUE(sleeper->reaped());

  auto quitter = spawn({.argv = {"/bin/sh", "-c", "sleep 0.1; exit 3"}});
  ASSERT_TRUE(quitter.ok());
  asio::io_context io;
  std::optional<ExitStatus> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { seen = co_await async_wait(*quitter); }, asio::detached);
  io.run();
  EXPECT_EQ(seen, (ExitStatus{3, 0}));
  EXPECT_TRUE(quitter->reaped());
}

}  // namespace
}  // namespace holvik::process
