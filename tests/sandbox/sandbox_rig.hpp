#pragma once
// Runs a sandbox built by the builder for real: as an unprivileged user
// (bubblewrap run as root keeps its capabilities), with a terminal as its
// controlling terminal, the system-call filter and the opened bind sources
// on their numbers, as the spawner does. Output lines "question=answer" are
// collected into a table.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process/spawn.hpp"
#include "sandbox/bubblewrap.hpp"
#include "sandbox/filtered_net.hpp"
#include "sandbox/host.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/seccomp.hpp"
#include "util/unique_fd.hpp"

namespace holvik::testing::rig {

namespace fs = std::filesystem;
namespace bw = sandbox::bubblewrap;

constexpr uid_t kNobody = 65534;

// The real file system with the variables and the user of the sandboxed
// user instead of this test's.
class SandboxUserHost : public sandbox::Host {
 public:
  std::map<std::string, std::string> vars;
  uid_t user = ::getuid() == 0 ? kNobody : ::getuid();
  std::optional<std::string> env(const char* name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  uid_t uid() const override { return user; }
  bool exists(const fs::path& p) const override { return real().exists(p); }
  bool is_dir(const fs::path& p) const override { return real().is_dir(p); }
  std::optional<fs::path> canonical(const fs::path& p) const override { return real().canonical(p); }
  std::optional<std::vector<std::string>> list_dir(const fs::path& d) const override { return real().list_dir(d); }
  void make_dirs(const fs::path& d) override { real().make_dirs(d); }
  void make_private_dirs(const fs::path& d) override { real().make_private_dirs(d); }
  bool write_file(const fs::path& p, std::string_view b) override { return real().write_file(p, b); }
  std::optional<std::string> read_head(const fs::path& p, size_t limit) const override { return real().read_head(p, limit); }
  std::optional<sandbox::OpenedSource> open_source(const fs::path& p) override { return real().open_source(p); }
  int landlock_abi() const override { return real().landlock_abi(); }

 private:
  static sandbox::Host& real() { return sandbox::real_host(); }
};

inline void own_tree(const fs::path& top, uid_t uid) {
  if (::getuid() != 0) return;
  (void)::lchown(top.c_str(), uid, uid);
  for (const auto& e : fs::recursive_directory_iterator(top)) (void)::lchown(e.path().c_str(), uid, uid);
}

struct SandboxRun {
  std::map<std::string, std::string> answers;
  std::string raw;
  process::ExitStatus status;
};

constexpr int kArgsFd = 10;

struct RunOptions {
  int payload_fd = -1;  // an options payload for --args kArgsFd
  // Gets the process id and the terminal's master side once started.
  std::function<void(pid_t, int)> while_running;
  bool landlock_scope = false;  // confine abstract sockets and signals
  std::vector<std::pair<int, int>> sources;  // opened bind sources: descriptor, number bubblewrap expects
  int handoff_fd = -1;  // argv is the application in helper mode, reading this hand-off
};

constexpr int kHandoffFd = 13;

// Runs argv (bwrap first) as the unprivileged user with a new terminal as
// the controlling terminal and the seccomp filter on its descriptor.
inline SandboxRun run_in_sandbox(const std::vector<std::string>& bwrap_argv, int filter_fd, const RunOptions& opts = {}) {
  SandboxRun run;
  util::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return run;
  util::UniqueFd tty(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  int out[2];
  if (!tty || ::pipe2(out, O_CLOEXEC) != 0) return run;
  util::UniqueFd out_read(out[0]), out_write(out[1]);

  process::Spec spec;
  if (::getuid() == 0)
    spec.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  spec.argv.insert(spec.argv.end(), bwrap_argv.begin(), bwrap_argv.end());
  if (opts.handoff_fd < 0) spec.argv[spec.argv.size() - bwrap_argv.size()] = "/usr/bin/bwrap";
  spec.env = process::current_environment();
  spec.fds = {{0, tty.get()}, {1, out_write.get()}, {2, out_write.get()}};
  if (filter_fd >= 0) spec.fds.push_back({sandbox::seccomp::kFilterFd, filter_fd});
  if (opts.payload_fd >= 0) spec.fds.push_back({kArgsFd, opts.payload_fd});
  if (opts.handoff_fd >= 0) spec.fds.push_back({kHandoffFd, opts.handoff_fd});
  for (auto [fd, target] : opts.sources) spec.fds.push_back({target, fd});
  spec.group = process::Group::NewSession;
  spec.controlling_terminal = true;
  if (opts.landlock_scope) spec.before_exec = &sandbox::landlock::scope_to_own_domain;
  auto child = process::spawn(spec);
  if (!child.ok()) {
    run.raw = child.error().text;
    return run;
  }
  out_write.reset();
  tty.reset();
  if (opts.while_running) opts.while_running(child->pid(), master.get());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_read.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      child->signal(SIGKILL);
      break;
    }
    ssize_t n = ::read(out_read.get(), buf, sizeof buf);
    if (n <= 0) break;
    run.raw.append(buf, static_cast<size_t>(n));
  }
  run.status = child->wait();
  std::istringstream lines(run.raw);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) run.answers[line.substr(0, eq)] = line.substr(eq + 1);
  return run;
}

// The same for a rendered launch: its opened bind sources are handed over
// on their numbers, as the spawner does.
// Mirror folders are mounted in the application's own namespace before
// bubblewrap starts, as a launch does: the application in helper mode.
inline SandboxRun run_in_sandbox(const bw::BwrapArgs& args, int filter_fd, RunOptions opts = {}) {
  for (const auto& held : args.sources) opts.sources.emplace_back(held.fd.get(), held.target);
  if (args.mirrors.empty()) return run_in_sandbox(args.argv, filter_fd, opts);
  namespace fn = sandbox::filtered_net;
  fn::FilteredLaunchSpec handoff;
  handoff.bwrap_argv = args.argv;
  handoff.bwrap_argv[0] = "/usr/bin/bwrap";
  handoff.options_end = args.terminator;
  handoff.filter_network = false;
  handoff.mirrors = args.mirrors;
  for (auto [fd, target] : opts.sources) handoff.fds.push_back(target);
  handoff.path = "/usr/bin:/bin";
  auto memfd = fn::launch_spec_memfd(handoff);
  if (!memfd.ok()) return SandboxRun{{}, memfd.error(), {}};
  opts.handoff_fd = memfd.value().get();
  return run_in_sandbox({HOLVIK_TEST_BINARY, fn::kHelperSwitch, fn::handoff_path(kHandoffFd)}, -1, opts);
}


}  // namespace holvik::testing::rig
