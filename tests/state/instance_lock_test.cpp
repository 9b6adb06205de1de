/*
 * Checks that acquire_instance_lock admits one process at a time and does not follow a link at the
 * lock file's path. The competing attempt runs in a forked child, which sends its result back
 * through a pipe as text. The lock is held for as long as the returned object lives, so block
 * scope decides when it is released.
 */
#include "state/instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace holvik::state {
namespace {

// Tries the lock in a child process; answers the child's error text, or
// "acquired".
std::string try_in_child(const std::filesystem::path& dir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = acquire_instance_lock(dir);
    std::string text = lock.ok() ? "acquired" : lock.error();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading ends only when every write end of the pipe is closed, which is why the parent closes
  // its own copy first. A child that dies before writing yields an empty string, which matches
  // neither expected answer.
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(InstanceLock, ASecondProcessIsRefusedUntilTheFirstLetsGo) {
  testing::TempDir dir;
  {
    auto first = acquire_instance_lock(dir.path());
    ASSERT_TRUE(first.ok()) << first.error();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "instance.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(try_in_child(dir.path()),
              "another holvik-desktop instance is already running (lock held on " +
                  (dir / "instance.lock").string() + ")");
  }
  // Dropped with its owner: the next process gets it.
  EXPECT_EQ(try_in_child(dir.path()), "acquired");
}

TEST(InstanceLock, ALinkInPlaceOfTheLockFileIsRefused) {
  testing::TempDir dir;
  // The link dangles on purpose: an open that followed it with O_CREAT would create "elsewhere",
  // which the last check rules out.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "instance.lock");
  auto lock = acquire_instance_lock(dir.path());
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().rfind("IO error on " + (dir / "instance.lock").string() + ": ", 0), 0u) << lock.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace holvik::state
