#include "sandbox/filtered_net_preflight.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/format.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace holvik::sandbox::filtered_net {

namespace fs = std::filesystem;
using util::UniqueFd;

namespace {

// More help text than any bubblewrap prints; the rest is read and dropped.
constexpr size_t kMaxHelpBytes = 1u << 20;

struct Outcome {
  bool started = false;
  bool exited = false;  // exited on its own within the limit
  int status = -1;      // exit status when it exited normally
  std::string out;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Runs argv with the application's environment and working directory. With
// capture, standard output goes to a pipe (capped), standard input and error
// to /dev/null; without, all three streams are inherited. A program still
// running at the limit is killed and reported as not exited.
Outcome run(const std::vector<std::string>& argv, bool capture, std::chrono::milliseconds limit) {
  Outcome r;
  UniqueFd read_end, write_end;
  FileActions fa;
  if (capture) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return r;
    read_end.reset(p[0]);
    write_end.reset(p[1]);
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(fa.get(), write_end.get(), 1);
    posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of ours beyond the three standard streams reaches the program.
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Its own process group, so that a program still running at the limit is
  // killed together with whatever it started (a shell script's `sleep`
  // would otherwise outlive it and hold our inherited streams open).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, args[0], fa.get(), &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return r;
  r.started = true;
  write_end.reset();

  auto deadline = std::chrono::steady_clock::now() + limit;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool reading = capture;
  bool running = true;
  int wait_status = 0;
  while (running) {
    int left = remaining_ms(deadline);
    if (left == 0) break;
    pollfd fds[2];
    nfds_t n = 0;
    if (reading) fds[n++] = {read_end.get(), POLLIN, 0};
    if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    // Without a pidfd (older kernels) look at the child every 20 ms.
    int timeout = pidfd ? left : std::min(left, 20);
    int rc = ::poll(fds, n, timeout);
    if (rc < 0 && errno != EINTR) break;
    if (reading && rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[8192];
      ssize_t got = ::read(read_end.get(), buf, sizeof buf);
      if (got > 0) {
        size_t room = kMaxHelpBytes - std::min(kMaxHelpBytes, r.out.size());
        r.out.append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        reading = false;
      }
    }
    // The child has exited once waitpid reaps it; keep reading the pipe
    // until it closes so no output is lost.
    pid_t w = ::waitpid(pid, &wait_status, WNOHANG);
    if (w == pid) {
      running = false;
      r.exited = true;
    }
  }
  if (running) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return r;
  }
  // Drain what the child wrote before exiting (a grandchild holding the
  // pipe open is not waited for beyond the limit).
  while (reading) {
    int left = remaining_ms(deadline);
    pollfd fd{read_end.get(), POLLIN, 0};
    if (left == 0 || ::poll(&fd, 1, left) <= 0) break;
    char buf[8192];
    ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got <= 0) break;
    size_t room = kMaxHelpBytes - std::min(kMaxHelpBytes, r.out.size());
    r.out.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  if (WIFEXITED(wait_status)) r.status = WEXITSTATUS(wait_status);
  return r;
}

}  // namespace

std::optional<fs::path> find_on_path(std::string_view name, std::string_view path_var) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  size_t i = 0;
  while (i <= path_var.size()) {
    size_t j = path_var.find(':', i);
    if (j == std::string_view::npos) j = path_var.size();
    std::string_view dir = path_var.substr(i, j - i);
    i = j + 1;
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

PreflightHost current_host() {
  PreflightHost host;
  host.path_var = util::env_or_empty("PATH");
  return host;
}

util::Status preflight() { return preflight_on(current_host()); }

util::Status preflight_on(const PreflightHost& host) {
  std::vector<std::string> missing;

  if (auto bwrap = find_on_path("bwrap", host.path_var)) {
    Outcome help = run({bwrap->string(), "--help"}, true, host.program_limit);
    std::string text = util::lossy_utf8(help.out);
    bool capable = help.started && text.find("--block-fd") != std::string::npos &&
                   text.find("--json-status-fd") != std::string::npos;
    if (!capable) missing.emplace_back("bubblewrap with --block-fd and --json-status-fd");
  } else {
    missing.emplace_back("bubblewrap");
  }

  if (!find_on_path("slirp4netns", host.path_var)) missing.emplace_back("slirp4netns");

  {
    UniqueFd tun(::open(host.tun_device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!tun)
      missing.push_back(util::format("usable TUN device ({}: {})", util::lossy_utf8(host.tun_device.native()),
                                     util::os_error_text(errno)));
  }

  if (!find_on_path("nsenter", host.path_var)) missing.emplace_back("nsenter");

  if (auto unshare = find_on_path("unshare", host.path_var)) {
    Outcome trial = run({unshare->string(), "--user", "--map-root-user", "--net", "true"}, false, host.program_limit);
    if (!trial.exited || trial.status != 0) missing.emplace_back("rootless user+network namespaces");
  } else {
    missing.emplace_back("unshare");
  }

  if (!find_on_path("nft", host.path_var) && !find_on_path("iptables", host.path_var))
    missing.emplace_back("nft or iptables");

  if (missing.empty()) return {};
  std::string list;
  for (size_t k = 0; k < missing.size(); ++k) {
    if (k > 0) list += ", ";
    list += missing[k];
  }
  return util::err(
      util::format("Filtered network isolation requires {}. Install the missing host tools and retry.", list));
}

}  // namespace holvik::sandbox::filtered_net
