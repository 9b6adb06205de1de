#include "sandbox/probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "sandbox/filtered_net_preflight.hpp"
#include "util/format.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace holvik::sandbox::bubblewrap {

namespace {

using Clock = std::chrono::steady_clock;

// More than bubblewrap ever prints; the rest is dropped.
constexpr size_t kMaxOutput = 1u << 20;
constexpr std::chrono::milliseconds kPollInterval{25};

enum class Streams {
  ErrorOnly,  // stdin inherited, stdout discarded, stderr captured
  Both        // stdin empty, stdout and stderr captured together
};

struct Run {
  int spawn_error = 0;  // posix_spawn's error, when it could not start
  int wait_error = 0;   // waitpid's error
  bool timed_out = false;
  int wait_status = 0;
  std::string output;
};

int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

void read_some(int fd, std::string& out, bool& open) {
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    size_t room = kMaxOutput - std::min(kMaxOutput, out.size());
    out.append(buf, std::min(room, static_cast<size_t>(n)));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

// Starts `bwrap` with args and waits for it until the deadline, reading the
// captured stream meanwhile. A child still running at the deadline is
// killed and reaped: no probe leaves a process or a zombie behind.
Run run_until(const std::string& bwrap, const std::vector<std::string>& args, Streams streams,
              Clock::time_point deadline) {
  Run r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.spawn_error = errno;
    return r;
  }
  util::UniqueFd read_end(p[0]), write_end(p[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (streams == Streams::ErrorOnly) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
  }
  posix_spawn_file_actions_adddup2(&fa, write_end.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> argv{const_cast<char*>(bwrap.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, bwrap.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.spawn_error = rc;
    return r;
  }
  write_end.reset();
  util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  bool reading = true;
  for (;;) {
    pid_t w = ::waitpid(pid, &r.wait_status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      r.wait_error = errno;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return r;
    }
    int left = millis_left(deadline);
    if (left == 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return r;
    }
    // Wait on the child's exit and its output; without a pidfd (old
    // kernels) look again every poll interval.
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (reading) fds[n++] = {read_end.get(), POLLIN, 0};
    int timeout = pidfd ? left : std::min(left, static_cast<int>(kPollInterval.count()));
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
      continue;
    }
    int ready = ::poll(fds, n, timeout);
    if (ready > 0 && reading && (fds[n - 1].revents & (POLLIN | POLLHUP | POLLERR)))
      read_some(read_end.get(), r.output, reading);
  }
  // Exited: take what it wrote. A descendant that keeps the pipe open is
  // not waited for beyond the deadline.
  while (reading) {
    pollfd fd{read_end.get(), POLLIN, 0};
    if (::poll(&fd, 1, std::max(millis_left(deadline), 50)) <= 0) break;
    read_some(read_end.get(), r.output, reading);
  }
  return r;
}

std::optional<std::string> find_bwrap(const std::string& path_var) {
  auto found = filtered_net::find_on_path("bwrap", path_var);
  if (!found) return std::nullopt;
  return found->native();
}

std::string path_of_process() {
  const char* p = std::getenv("PATH");
  return p ? std::string(p) : std::string();
}

}  // namespace

BwrapProbe probe_bwrap_on(const std::string& path_var, std::chrono::milliseconds deadline) {
  using S = BwrapProbe::Status;
  auto bwrap = find_bwrap(path_var);
  if (!bwrap) return {S::NotInstalled, {}, {}, {}};
  // With the options every launch uses that older bubblewraps lack: a
  // bubblewrap that answers "ok" here can start the sandboxes.
  Run r = run_until(*bwrap, {"--unshare-user", "--disable-userns", "--die-with-parent", "--ro-bind", "/", "/", "/bin/true"},
                    Streams::ErrorOnly, Clock::now() + deadline);
  if (r.spawn_error) return {S::OtherError, {}, util::format("spawn: {}", util::os_error_text(r.spawn_error)), {}};
  if (r.wait_error) return {S::OtherError, {}, util::format("wait: {}", util::os_error_text(r.wait_error)), {}};
  if (r.timed_out) return {S::OtherError, {}, "bwrap probe timed out", {}};
  if (WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0)
    return {S::Ok, util::lossy_utf8(*bwrap), {}, {}};
  std::string text = util::is_valid_utf8(r.output) ? util::trim_unicode(r.output) : std::string();
  if (text.empty()) return {S::OtherError, {}, "bwrap failed but printed nothing to stderr", {}};
  if (text.find("setting up uid map") != std::string::npos || text.find("clone(CLONE_NEWUSER") != std::string::npos)
    return {S::UserNsRestricted, {}, text, kUserNsFixHint};
  if (text.find("Unknown option") != std::string::npos) return {S::OtherError, {}, util::format("{} ({})", kTooOld, text), {}};
  return {S::OtherError, {}, text, {}};
}

BwrapProbe probe_bwrap() { return probe_bwrap_on(path_of_process(), kProbeDeadline); }

bool bwrap_supports_overlay_on(const std::string& path_var, std::chrono::milliseconds deadline) {
  auto bwrap = find_bwrap(path_var);
  if (!bwrap) return false;
  Run r = run_until(*bwrap, {"--help"}, Streams::Both, Clock::now() + deadline);
  if (r.spawn_error || r.wait_error || r.timed_out) return false;
  return util::lossy_utf8(r.output).find("--overlay-src") != std::string::npos;
}

bool bwrap_supports_overlay() { return bwrap_supports_overlay_on(path_of_process(), kHelpDeadline); }

util::json::Value probe_json(const BwrapProbe& p) {
  using S = BwrapProbe::Status;
  util::json::Value v = util::json::Value::object();
  switch (p.status) {
    case S::Ok:
      v["status"] = "ok";
      v["path"] = p.path;
      break;
    case S::NotInstalled: v["status"] = "not_installed"; break;
    case S::UserNsRestricted:
      v["status"] = "userns_restricted";
      v["detail"] = p.detail;
      v["fix_hint"] = p.fix_hint;
      break;
    case S::OtherError:
      v["status"] = "other_error";
      v["detail"] = p.detail;
      break;
    case S::NotSupportedOnPlatform:
      v["status"] = "not_supported_on_platform";
      v["detail"] = p.detail;
      break;
  }
  return v;
}

std::string probe_line(const BwrapProbe& p) {
  using S = BwrapProbe::Status;
  switch (p.status) {
    case S::Ok: return util::format("bubblewrap ✓ ({})", p.path);
    case S::NotInstalled:
      return "bubblewrap ✗ (install via your package manager: `sudo apt install bubblewrap`)";
    case S::UserNsRestricted: return util::format("bubblewrap ⚠ user namespaces restricted — {}", p.fix_hint);
    case S::OtherError: return util::format("bubblewrap ⚠ {}", p.detail);
    case S::NotSupportedOnPlatform: return util::format("bubblewrap ✗ ({})", p.detail);
  }
  return {};
}

}  // namespace holvik::sandbox::bubblewrap
