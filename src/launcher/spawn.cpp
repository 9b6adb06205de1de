#include "launcher/spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <set>

#include "launcher/end_with_app.hpp"
#include "launcher/prepare.hpp"
#include "launcher/scope.hpp"
#include "launcher/terminal.hpp"
#include "process/find.hpp"
#include "process/parent.hpp"
#include "sandbox/filtered_net.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/probe.hpp"
#include "sandbox/seccomp.hpp"
#include "self_exec/self_exec.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/sealed_memfd.hpp"
#include "util/text.hpp"

extern char** environ;

namespace holvik::launcher {

namespace {

using sandbox::bubblewrap::BwrapArgs;
using sandbox::bubblewrap::BwrapProbe;

constexpr std::string_view kLogTarget = "holvik_desktop_lib::launcher";
constexpr size_t kPassedValueCap = 256;
constexpr size_t kInfoCap = 4096;
constexpr size_t kRelayBuffer = 8192;
// A line longer than this is relayed in pieces.
constexpr size_t kRelayLineCap = 8192;
// Where a scoped filtered launch finds our executable (clear of bubblewrap's
// numbers: 7-11, and the bind sources from 20).
constexpr int kOwnExecutableFd = 12;

// The descriptor for an Asio object, which closes it itself.
int owned_by_asio(util::UniqueFd fd) { return ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0); }

std::string probe_failure(const BwrapProbe& p) {
  using S = BwrapProbe::Status;
  switch (p.status) {
    case S::Ok: return {};
    case S::NotInstalled:
      return "bubblewrap is not installed. `sudo apt install bubblewrap` (or the equivalent on your distro) then "
             "retry.";
    case S::UserNsRestricted: return util::format("bubblewrap can't create a sandbox on this host: {}. {}", p.detail, p.fix_hint);
    case S::OtherError: return util::format("bubblewrap failed preflight: {}", p.detail);
    case S::NotSupportedOnPlatform: return util::format("bubblewrap not available on this platform: {}", p.detail);
  }
  return "bubblewrap failed preflight";
}

// A successful probe is kept: it starts a sandbox of its own, which would
// double the cost of every launch. It is forgotten when a sandbox fails to
// start, so the next launch explains why.
std::atomic<bool> g_probe_passed{false};
constexpr std::chrono::milliseconds kLaunchProbeDeadline{5000};

BwrapProbe probe_once() {
  if (g_probe_passed.load()) return {BwrapProbe::Status::Ok, process::find_on_path("bwrap", util::env_or_empty("PATH")).value_or("").native(), {}, {}};
  // Not the page's half second: a launch waits for its sandbox anyway, and
  // on a busy machine (many sessions starting at once) the probe's own
  // sandbox can take longer, which must not fail the launch.
  BwrapProbe p = sandbox::bubblewrap::probe_bwrap_on(util::env_or_empty("PATH"), kLaunchProbeDeadline);
  if (p.status == BwrapProbe::Status::Ok) g_probe_passed = true;
  return p;
}

struct SandboxReport {
  pid_t pid = 0;
  uint64_t pid_namespace = 0;
};

// bubblewrap's report: {"child-pid": N, "pid-namespace": I, …}, written
// once when the sandbox has started.
std::optional<SandboxReport> parse_report(std::string_view text) {
  auto doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto pid = doc.find("child-pid");
  auto ns = doc.find("pid-namespace");
  if (pid == doc.end() || !pid->is_number_integer() || ns == doc.end() || !ns->is_number_unsigned())
    return std::nullopt;
  auto v = pid->get<int64_t>();
  if (v <= 1 || v > INT32_MAX) return std::nullopt;
  return SandboxReport{static_cast<pid_t>(v), ns->get<uint64_t>()};
}

// The reported process, pinned by a pidfd, only if it is still the
// sandbox's init: its PID namespace is the one bubblewrap made. A pid reused
// after the sandbox ended (by a host process, or by another sandbox) is
// refused. The pidfd is taken first and checked to be alive after the look,
// so the namespace seen belongs to the pinned process.
util::UniqueFd pin_sandbox(const SandboxReport& r) {
  util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, r.pid, 0)));
  if (!pidfd) return {};
  struct stat ns {};
  if (::stat(util::format("/proc/{}/ns/pid", r.pid).c_str(), &ns) != 0 || ns.st_ino != r.pid_namespace) return {};
  pollfd alive{pidfd.get(), POLLIN, 0};
  if (::poll(&alive, 1, 0) != 0) return {};  // exited meanwhile (or cannot tell)
  return pidfd;
}

// bubblewrap's own process, the init's parent outside the sandbox, pinned
// the same way: its pidfd is taken, then the init is seen alive with that
// parent still, so the pid cannot have been reused in between.
util::UniqueFd pin_monitor(pid_t init, int init_pidfd) {
  auto parent = process::parent_of(static_cast<uint32_t>(init));
  if (!parent || *parent < 2) return {};
  util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*parent), 0)));
  if (!pidfd || process::parent_of(static_cast<uint32_t>(init)) != parent) return {};
  pollfd alive{init_pidfd, POLLIN, 0};
  if (::poll(&alive, 1, 0) != 0) return {};
  return pidfd;
}

// bubblewrap's status, a JSON object a line: the sandbox's process first,
// then (only if the tool ran) its exit code, then the end of the stream
// once bubblewrap has ended.
asio::awaitable<void> read_sandbox_report(std::shared_ptr<SandboxProcess> sandbox, util::UniqueFd read_end) {
  asio::posix::stream_descriptor in(util::runtime::executor(), owned_by_asio(std::move(read_end)));
  std::string pending;
  size_t total = 0;
  bool started = false;
  char buf[512];
  for (;;) {
    std::error_code ec;
    size_t n = co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if ((total += n) > kInfoCap) break;
    pending.append(buf, n);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!started) {
        auto report = parse_report(line);
        if (!report) continue;
        if (auto pidfd = pin_sandbox(*report)) {
          util::UniqueFd monitor = pin_monitor(report->pid, pidfd.get());
          sandbox->reported(std::move(pidfd), std::move(monitor), report->pid, report->pid_namespace);
        }
        started = true;
        // bubblewrap has read its options by now.
        sandbox->release_held();
        continue;
      }
      auto doc = Json::parse(line, nullptr, false);
      if (doc.is_object())
        if (auto code = doc.find("exit-code"); code != doc.end() && code->is_number_integer())
          sandbox->tool_exited(static_cast<int>(std::clamp<int64_t>(code->get<int64_t>(), -1, 255)));
    }
  }
  if (!started) {
    sandbox->release_held();  // it never will read them
    g_probe_passed = false;
  }
  sandbox->status_ended();
}

void relay_line(std::string_view raw, SandboxProcess& sandbox) {
  std::string line = util::lossy_utf8(raw);
  util::log::warn(kLogTarget, "[gui child stderr] {}", line);
  std::string out = util::format("holvik[gui child]: {}\n", line);
  (void)!std::fwrite(out.data(), 1, out.size(), stderr);
  sandbox.error_line(std::move(line));
}

// Relays the tool's error output line by line until it closes. Bytes that
// are not UTF-8 are replaced and overlong lines are cut, never a reason to
// stop reading: a tool whose pipe closed would die of SIGPIPE.
asio::awaitable<void> relay_error_output(util::UniqueFd read_end, std::shared_ptr<SandboxProcess> sandbox) {
  asio::posix::stream_descriptor in(util::runtime::executor(), owned_by_asio(std::move(read_end)));
  std::string pending;
  std::vector<char> buf(kRelayBuffer);
  for (;;) {
    std::error_code ec;
    size_t n = co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    pending.append(buf.data(), n);
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      relay_line(line, *sandbox);
      start = nl + 1;
    }
    pending.erase(0, start);
    while (pending.size() >= kRelayLineCap) {
      relay_line(std::string_view(pending).substr(0, kRelayLineCap), *sandbox);
      pending.erase(0, kRelayLineCap);
    }
  }
  if (!pending.empty()) relay_line(pending, *sandbox);
  sandbox->error_output_ended();
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

namespace {

struct Mapping {
  int target = -1;
  int source = -1;  // the descriptor number in the application
  int flags = 0;
};

// "TARGET:SOURCE:MODE", MODE r (read), w (write) or p (a path: bind sources).
std::optional<Mapping> parse_mapping(std::string_view text) {
  Mapping m;
  auto number = [](std::string_view t, int& out) {
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string_view::npos) return false;
    out = std::stoi(std::string(t));
    return true;
  };
  size_t a = text.find(':'), b = text.rfind(':');
  if (a == std::string_view::npos || a == b || b + 2 != text.size()) return std::nullopt;
  if (!number(text.substr(0, a), m.target) || !number(text.substr(a + 1, b - a - 1), m.source) || m.target < 3)
    return std::nullopt;
  switch (text[b + 1]) {
    case 'r': m.flags = O_RDONLY; break;
    case 'w': m.flags = O_WRONLY; break;
    case 'p': m.flags = O_PATH; break;
    default: return std::nullopt;
  }
  return m;
}

// pidfds of the application (named by the command line) and of our
// parent, the terminal's shell, both above `above`, so filling the
// descriptor targets leaves them alone. The shell is pinned only while it
// is still our parent.
struct AppTether {
  util::UniqueFd app;
  util::UniqueFd shell;
};

util::UniqueFd moved_above(util::UniqueFd fd, int above) {
  if (!fd) return {};
  return util::UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, above));
}

AppTether tether_to_application(std::string_view app_pid, int above) {
  AppTether out;
  if (app_pid.empty() || app_pid.size() > 9 || app_pid.find_first_not_of("0123456789") != std::string_view::npos)
    return out;
  out.app = moved_above(pin_running(static_cast<pid_t>(std::stoi(std::string(app_pid)))), above);
  pid_t parent = ::getppid();
  util::UniqueFd shell = pin_running(parent);
  if (shell && ::getppid() == parent) out.shell = moved_above(std::move(shell), above);
  return out;
}

// In both modes the sandbox reaches no abstract socket (an X server's, an
// input method's, a session bus) and signals nothing outside its own
// domain. Runs in the forked child, so only system calls; a kernel without
// scopes leaves that to the network namespace.
int scope_sandbox() noexcept {
  int scoped = sandbox::landlock::scope_to_own_domain();
  return scoped == EOPNOTSUPP || scoped == ENOSYS ? 0 : scoped;
}

int trampoline_fail(const char* what, int error) {
  std::fprintf(stderr, "holvik: %s: %s\n", what, std::strerror(error));
  return 126;
}

}  // namespace

std::optional<int> run_sandbox_exec_from_args(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kSandboxExecSwitch) != 0) return std::nullopt;
  // argv: switch, application pid, mappings…, "--", the program and its
  // arguments.
  int i = 3;
  std::vector<Mapping> maps;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    auto m = parse_mapping(argv[i]);
    if (!m) return trampoline_fail("bad descriptor mapping", EINVAL);
    maps.push_back(*m);
  }
  if (argc < 4 || i + 1 >= argc) return trampoline_fail("nothing to run", EINVAL);
  // Each descriptor is opened from the application's own (the very object
  // it holds: a bind source stays the object that was checked), kept above
  // every target while the targets are filled.
  int above = 3;
  for (const auto& m : maps) above = std::max(above, m.target + 1);
  // The application and the terminal's shell, pinned before anything is
  // opened through /proc: see end_with_app.hpp.
  AppTether tether = tether_to_application(argv[2], above);
  if (!tether.app) return trampoline_fail("the application has ended", ESRCH);
  std::vector<int> opened;
  for (const auto& m : maps) {
    std::string at = util::format("/proc/{}/fd/{}", argv[2], m.source);
    int fd = ::open(at.c_str(), m.flags | O_CLOEXEC);
    if (fd < 0) return trampoline_fail(at.c_str(), errno);
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, above);
    if (high < 0) return trampoline_fail("descriptor", errno);
    ::close(fd);
    opened.push_back(high);
  }
  // Alive after the opens: what they found was the pinned application's.
  if (has_ended(tether.app.get())) return trampoline_fail("the application has ended", ESRCH);
  for (size_t k = 0; k < maps.size(); ++k)
    if (::dup2(opened[k], maps[k].target) < 0) return trampoline_fail("descriptor", errno);
  // Everything else goes: what the terminal passed on and the copies above.
  std::vector<int> keep;
  for (const auto& m : maps) keep.push_back(m.target);
  std::vector<int> targets = keep;
  keep.push_back(tether.app.get());
  if (tether.shell) keep.push_back(tether.shell.get());
  std::sort(keep.begin(), keep.end());
  unsigned next = 3;
  for (int k : keep) {
    if (static_cast<unsigned>(k) > next && ::syscall(SYS_close_range, next, static_cast<unsigned>(k) - 1, 0u) != 0)
      return trampoline_fail("close descriptors", errno);
    next = static_cast<unsigned>(k) + 1;
  }
  if (::syscall(SYS_close_range, next, ~0u, 0u) != 0) return trampoline_fail("close descriptors", errno);
  // bubblewrap starts with an empty environment: it is PID 1 inside, where
  // its /proc/1/environ can be read. Abstract sockets and signals are put
  // out of its reach in the child only: this process still has to hang up
  // the terminal's shell.
  ::clearenv();
  std::vector<std::string> args(argv + i + 1, argv + argc);
  return run_until_application_ends(tether.app.get(), tether.shell.get(), args, targets, &scope_sandbox);
}


void SandboxProcess::hold(util::UniqueFd fd) { state_.lock()->held.push_back(std::move(fd)); }

void SandboxProcess::release_held() {
  std::vector<util::UniqueFd> gone;
  gone.swap(state_.lock()->held);
}

void SandboxProcess::reported(util::UniqueFd pidfd, util::UniqueFd monitor, pid_t pid, uint64_t pid_namespace) {
  auto s = state_.lock();
  s->pidfd = std::move(pidfd);
  s->pid = pid;
  s->monitor = std::move(monitor);
  s->pid_namespace = pid_namespace;
  if (s->stop_requested) (void)::syscall(SYS_pidfd_send_signal, s->pidfd.get(), SIGKILL, nullptr, 0);
}

void SandboxProcess::request_stop() {
  auto s = state_.lock();
  s->stop_requested = true;
  if (s->pidfd) (void)::syscall(SYS_pidfd_send_signal, s->pidfd.get(), SIGKILL, nullptr, 0);
}

void SandboxProcess::kill() {
  auto s = state_.lock();
  if (s->pidfd) (void)::syscall(SYS_pidfd_send_signal, s->pidfd.get(), SIGKILL, nullptr, 0);
}

util::UniqueFd SandboxProcess::pidfd_copy() const {
  auto s = state_.lock();
  if (!s->pidfd) return {};
  return util::UniqueFd(::fcntl(s->pidfd.get(), F_DUPFD_CLOEXEC, 0));
}

std::optional<uint64_t> SandboxProcess::pid_namespace() const {
  auto s = state_.lock();
  if (!s->pidfd || s->pid_namespace == 0) return std::nullopt;
  pollfd ended{s->pidfd.get(), POLLIN, 0};
  if (::poll(&ended, 1, 0) != 0) return std::nullopt;  // its namespace may be reused
  return s->pid_namespace;
}

SandboxProcess::ToolStart SandboxProcess::tool_start() const {
  auto s = state_.lock();
  if (s->status_ended) return s->exit_code ? ToolStart::Ran : ToolStart::NeverStarted;
  if (!s->pidfd || has_ended(s->pidfd.get())) return ToolStart::Unknown;  // the status says more soon
  // The init's children: the tool, once let through. Read while the init
  // is pinned, and seen alive after: the numbers are its own.
  std::ifstream in(util::format("/proc/{}/task/{}/children", s->pid, s->pid));
  // A kernel without that file cannot tell: the launch does not wait for it.
  if (!in) return ToolStart::Running;
  std::string children;
  std::getline(in, children);
  if (children.find_first_of("0123456789") != std::string::npos && !has_ended(s->pidfd.get())) return ToolStart::Running;
  return ToolStart::Unknown;
}

void SandboxProcess::tool_exited(int code) { state_.lock()->exit_code = code; }

void SandboxProcess::status_ended() { state_.lock()->status_ended = true; }

std::optional<int> SandboxProcess::tool_exit_code() const { return state_.lock()->exit_code; }

void SandboxProcess::error_line(std::string line) {
  constexpr size_t kKept = 8;
  constexpr size_t kLineCap = 500;
  if (line.size() > kLineCap) line = util::lossy_utf8(std::string_view(line).substr(0, kLineCap)) + "\u2026";
  auto s = state_.lock();
  s->error_tail.push_back(std::move(line));
  if (s->error_tail.size() > kKept) s->error_tail.erase(s->error_tail.begin());
}

void SandboxProcess::error_output_ended() { state_.lock()->error_done = true; }

bool SandboxProcess::error_output_done() const { return state_.lock()->error_done; }

std::vector<std::string> SandboxProcess::last_error_lines() const { return state_.lock()->error_tail; }

util::UniqueFd SandboxProcess::monitor_pidfd_copy() const {
  auto s = state_.lock();
  if (!s->monitor) return {};
  return util::UniqueFd(::fcntl(s->monitor.get(), F_DUPFD_CLOEXEC, 0));
}

std::vector<std::string> passed_through_variable_names() {
  return {"LANGUAGE",    "LC_ALL",       "LC_ADDRESS",       "LC_COLLATE",     "LC_CTYPE",
          "LC_IDENTIFICATION", "LC_MEASUREMENT", "LC_MESSAGES", "LC_MONETARY",   "LC_NAME",
          "LC_NUMERIC",  "LC_PAPER",     "LC_TELEPHONE",     "LC_TIME",        "TZ",
          "COLORTERM",   "NO_COLOR",     "CLICOLOR",         "CLICOLOR_FORCE", "FORCE_COLOR"};
}

void add_passed_through_variables(BwrapArgs& args, const EnvLookup& lookup) {
  std::set<std::string> set_already;
  size_t end = std::min(args.terminator, args.argv.size());
  for (size_t i = 1; i + 2 < end; ++i)
    if (args.argv[i] == "--setenv") {
      set_already.insert(args.argv[i + 1]);
      i += 2;
    }
  std::vector<std::string> extra;
  for (const auto& name : passed_through_variable_names()) {
    if (set_already.contains(name)) continue;
    auto v = lookup(name);
    if (!v || v->size() > kPassedValueCap || !util::is_valid_utf8(*v) || v->find('\0') != std::string::npos) continue;
    extra.insert(extra.end(), {"--setenv", name, *v});
  }
  if (!extra.empty()) splice_before_bwrap_terminator(args, extra);
}

std::string terminal_command_line(const std::vector<std::string>& bwrap_argv, pid_t app_pid,
                                  const std::vector<TerminalFd>& fds, const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {util::format("/proc/{}/exe", app_pid), kSandboxExecSwitch, std::to_string(app_pid)});
  for (const auto& f : fds) argv.push_back(util::format("{}:{}:{}", f.target, f.source, f.mode));
  argv.push_back("--");
  argv.insert(argv.end(), bwrap_argv.begin(), bwrap_argv.end());
  return shell_command_line(argv);
}

namespace {

// What bubblewrap (or the filtered-network helper in its place) is started
// with: the command line and the descriptors it finds at fixed numbers.
struct Prepared {
  std::vector<std::string> argv;
  util::UniqueFd options;  // on kArgsFd: bubblewrap's options, or the helper's hand-off
  util::UniqueFd filter;   // on the filter's number; the helper makes its own
};

util::Result<Prepared, LauncherError> prepare_command(const BwrapArgs& args, const std::string& bwrap,
                                                      std::optional<uint16_t> filtered_port, bool gated, bool terminal) {
  Prepared out;
  // Mirror folders are mounted in a namespace of ours before bubblewrap
  // starts: the same helper as the filtered network's, without its network.
  if (filtered_port || !args.mirrors.empty()) {
    namespace fn = sandbox::filtered_net;
    fn::FilteredLaunchSpec handoff;
    handoff.bwrap_argv = args.argv;
    handoff.bwrap_argv[0] = bwrap;
    handoff.bwrap_argv.insert(handoff.bwrap_argv.begin() + 1, {"--json-status-fd", std::to_string(kInfoFd)});
    handoff.options_end = std::min(args.terminator, args.argv.size()) + 2;
    handoff.proxy_port = filtered_port.value_or(0);
    handoff.filter_network = filtered_port.has_value();
    handoff.mirrors = args.mirrors;
    handoff.fds.push_back(kInfoFd);
    for (const auto& source : args.sources) handoff.fds.push_back(source.target);
    if (gated) handoff.gate_fd = sandbox::filtered_net::kGateFd;
    // In direct mode nothing else stands between us and the helper: bubblewrap's
    // "die with parent" ties the sandbox to the helper, and the helper
    // watches us. In the terminal the trampoline does that already.
    if (!terminal) handoff.lifeline_fd = sandbox::filtered_net::kLifelineFd;
    handoff.path = util::env_or_empty("PATH");
    auto fd = fn::launch_spec_memfd(handoff);
    if (!fd.ok()) return util::Err{LauncherError::spawn(fd.error())};
    auto helper = fn::helper_argv(fn::handoff_path(kArgsFd));
    if (!helper.ok()) return util::Err{LauncherError::spawn(helper.error())};
    out.argv = std::move(helper).value();
    out.options = std::move(fd).value();
    return out;
  }
  auto form = sandbox::bubblewrap::args_fd_form(args, kArgsFd);
  if (!form) return util::Err{LauncherError::spawn("a sandbox option holds a NUL byte")};
  out.argv = std::move(form->argv);
  out.argv[0] = bwrap;
  out.argv.insert(out.argv.begin() + 3, {"--json-status-fd", std::to_string(kInfoFd)});
  if (gated) out.argv.insert(out.argv.begin() + 5, {"--block-fd", std::to_string(kBlockFd)});
  auto payload = util::sealed_memfd("holvik-sandbox-options", form->payload);
  if (!payload.ok()) return util::Err{LauncherError::spawn(payload.error())};
  auto filter = sandbox::seccomp::system_call_filter();
  if (!filter.ok()) return util::Err{LauncherError::spawn(filter.error())};
  out.options = std::move(payload).value();
  out.filter = std::move(filter).value();
  return out;
}

// Started through systemd-run and "env -i", the helper (filtered network
// or Mirror) cannot name itself /proc/self/exe: by then that is env. It is our own
// executable as kept from our start, handed to the child on a fixed number
// and executed through it; the path the child runs.
util::Result<std::string, LauncherError> pass_own_executable(std::vector<process::FdMap>& fds) {
  std::optional<int> exe = self_exec::exe_fd();
  if (!exe) return util::Err{LauncherError::spawn("cannot start the filtered-network helper: our own executable is not held")};
  fds.push_back({kOwnExecutableFd, *exe});
  return util::format("/proc/self/fd/{}", kOwnExecutableFd);
}

}  // namespace

util::Result<SpawnedTool, LauncherError> spawn_process(BwrapArgs args, profile::ToolUi ui,
                                                       const std::optional<std::string>& preferred_terminal,
                                                       const SpawnScope& scope, std::optional<uint16_t> filtered_port,
                                                       util::UniqueFd gate) {
  BwrapProbe probe = probe_once();
  if (probe.status != BwrapProbe::Status::Ok || probe.path.empty()) return util::Err{LauncherError::spawn(probe_failure(probe))};
  const bool terminal = ui == profile::ToolUi::Cli;
  auto prepared = prepare_command(args, probe.path, filtered_port, static_cast<bool>(gate), terminal);
  // bubblewrap waits on the gate itself; the helper, in its place, on its own number.
  const bool through_helper = filtered_port || !args.mirrors.empty();
  const int gate_target = through_helper ? sandbox::filtered_net::kGateFd : kBlockFd;
  if (!prepared.ok()) return util::Err{std::move(prepared).error()};
  std::vector<std::string> argv = std::move(prepared.value().argv);
  util::UniqueFd payload = std::move(prepared.value().options);
  util::UniqueFd filter = std::move(prepared.value().filter);

  int info_pipe[2];
  if (::pipe2(info_pipe, O_CLOEXEC) != 0)
    return util::Err{LauncherError::spawn(util::format("pipe: {}", util::os_error_text(errno)))};
  util::UniqueFd info_read(info_pipe[0]), info_write(info_pipe[1]);

  auto sandbox = std::make_shared<SandboxProcess>();
  process::Spec spec;
  util::UniqueFd err_read;
  util::UniqueFd err_write;
  if (!terminal) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
      return util::Err{LauncherError::spawn(util::format("pipe: {}", util::os_error_text(errno)))};
    err_read.reset(err_pipe[0]);
    err_write.reset(err_pipe[1]);
    spec.argv = argv;
    spec.env = {};
    // The tool's output goes to the relay, never to our own standard
    // streams (a log file, the user's terminal); its input is /dev/null.
    spec.fds = {{1, err_write.get()}, {2, err_write.get()}, {kInfoFd, info_write.get()}, {kArgsFd, payload.get()}};
    if (!scope.prefix.empty()) {
      auto env = process::find_on_path("env", util::env_or_empty("PATH"));
      if (!env) return util::Err{LauncherError::spawn("`env` not found on PATH")};
      // The helper (filtered network or Mirror) is our own executable.
      if (through_helper) {
        auto exe = pass_own_executable(spec.fds);
        if (!exe.ok()) return util::Err{std::move(exe).error()};
        argv[0] = std::move(exe).value();
      }
      spec.argv = scope.prefix;
      spec.argv.insert(spec.argv.end(), {env->native(), "-i"});
      spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
      spec.env = user_manager_environment();
    }
    if (filter) spec.fds.push_back({sandbox::seccomp::kFilterFd, filter.get()});
    if (gate) spec.fds.push_back({gate_target, gate.get()});
    if (through_helper) {
      if (application_lifeline() < 0) return util::Err{LauncherError::spawn("cannot make the sandbox's tie to the application")};
      spec.fds.push_back({sandbox::filtered_net::kLifelineFd, application_lifeline()});
    }
    for (const auto& source : args.sources) spec.fds.push_back({source.target, source.fd.get()});
    spec.before_exec = &scope_sandbox;
  } else {
    std::vector<TerminalFd> fds = {{kInfoFd, info_write.get(), 'w'}, {kArgsFd, payload.get(), 'r'}};
    if (filter) fds.push_back({sandbox::seccomp::kFilterFd, filter.get(), 'r'});
    if (gate) fds.push_back({gate_target, gate.get(), 'r'});
    for (const auto& source : args.sources) fds.push_back({source.target, source.fd.get(), 'p'});
    std::string line = terminal_command_line(argv, ::getpid(), fds, scope.prefix);
    auto cmd = build_terminal_command(wrapper_script(line), preferred_terminal, env_text("TERMINAL"),
                                      env_text("PATH").value_or(""));
    if (!cmd.ok()) return util::Err{LauncherError::spawn(cmd.error())};
    spec.argv = std::move(cmd->argv);
    spec.argv[0] = cmd->program.native();
    // The terminal is the user's own program on the host; what reaches the
    // sandbox is decided by the trampoline and the options, not by this.
    spec.env = process::current_environment();
    spec.fds = {{0, 0}, {1, 1}, {2, 2}};
  }
  // A graphical tool leads a session of its own: no terminal of the user's
  // is ever its controlling terminal. The terminal mode's tool keeps the
  // terminal it was started in.
  spec.group = terminal ? process::Group::New : process::Group::NewSession;
  spec.cpus = scope.cpus;
  auto child = process::spawn(spec);
  if (!child.ok())
    return util::Err{LauncherError::spawn(
        util::format("{}: {}", terminal ? "terminal spawn" : "headless spawn", util::os_error_text(child.error().error_number)))};

  if (terminal) {
    // Opened by the terminal's shell through /proc until bubblewrap reports.
    sandbox->hold(std::move(info_write));
    sandbox->hold(std::move(payload));
    if (filter) sandbox->hold(std::move(filter));
    if (gate) sandbox->hold(std::move(gate));
    for (auto& source : args.sources) sandbox->hold(std::move(source.fd));
  } else {
    err_write.reset();
    util::runtime::spawn(relay_error_output(std::move(err_read), sandbox));
  }
  info_write.reset();
  util::runtime::spawn(read_sandbox_report(sandbox, std::move(info_read)));
  return SpawnedTool{std::move(child).value(), std::move(sandbox)};
}

}  // namespace holvik::launcher
