#pragma once
// Runs part of a test as an unprivileged user: nobody when the tests run as
// root (where file permissions are not enforced and bubblewrap keeps
// capabilities, unlike for the users the program is for), this user
// otherwise.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace holvik::testing {

inline constexpr uid_t kNobody = 65534;

// The sandbox's runtime folder for nobody (/run/user/65534): the plan binds
// a graphical tool's session bus and a Wayland socket there, and makes it
// only when the host has it. A test that needs it there, or not there,
// holds this for its length (ctest runs tests side by side): it is made
// when missing and removed again by the holder that made it.
class NobodyRuntime {
 public:
  explicit NobodyRuntime(bool present)
      : lock_(::open("/tmp/holvik-test-run-user-65534.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (lock_ >= 0) (void)::flock(lock_, LOCK_EX);
    if (present && !std::filesystem::exists(path())) {
      std::filesystem::create_directories(path());
      (void)::chown(path().c_str(), kNobody, kNobody);
      (void)::chmod(path().c_str(), 0700);
      made_ = true;
    }
  }
  ~NobodyRuntime() {
    if (made_) std::filesystem::remove_all(path());
    if (lock_ >= 0) ::close(lock_);
  }
  NobodyRuntime(const NobodyRuntime&) = delete;
  NobodyRuntime& operator=(const NobodyRuntime&) = delete;
  static std::filesystem::path path() { return std::filesystem::path("/run/user") / std::to_string(kNobody); }
  static bool absent() { return !std::filesystem::exists(path()); }

 private:
  int lock_;
  bool made_ = false;
};


// Runs fn in a forked child as that user and answers the text it returned;
// nothing when the child could not switch, crashed or passed the limit.
std::optional<std::string> output_as_unprivileged(const std::function<std::string()>& fn,
                                                  std::chrono::seconds limit = std::chrono::seconds(120));

// Gives a whole tree to that user (nothing to do when not root).
void hand_to_unprivileged(const std::filesystem::path& root);

// Runs fn in a child process (as nobody when we are root) and answers its
// exit status, 128 + signal when a signal ended it. With as_nobody false the
// child keeps our identity: the same code path, privileged.
inline int run_in_child(const std::function<int()>& fn, bool as_nobody = true) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (as_nobody && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0)
        ::_exit(90);
    }
    ::_exit(fn());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int run_unprivileged(const std::function<int()>& fn) { return run_in_child(fn, true); }

// Hands a directory to the user run_unprivileged runs as.
inline void give_away(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  }
}

}  // namespace holvik::testing
