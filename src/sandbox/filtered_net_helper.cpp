// The helper body: single-threaded, blocking, every wait bounded except the
// sandbox's own life.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "process/find.hpp"
#include "process/run.hpp"
#include "process/spawn.hpp"
#include "sandbox/filtered_net.hpp"
#include "sandbox/filtered_net_preflight.hpp"
#include "sandbox/nested_namespaces.hpp"
#include "sandbox/seccomp.hpp"
#include "util/format.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/sealed_memfd.hpp"
#include "util/text.hpp"

namespace holvik::sandbox::filtered_net {

namespace {

using namespace std::chrono_literals;
using util::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr auto kReportLimit = 10s;
constexpr auto kSlirpReadyLimit = 10s;
constexpr auto kSlirpStopLimit = 2s;
constexpr auto kFirewallStepLimit = 10s;
constexpr auto kGateLimit = 30s;
constexpr size_t kMaxSpecBytes = 16u << 20;
constexpr size_t kMaxStatusLine = 64u << 10;

util::Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::err(util::format("pipe: {}", util::os_error_text(errno)));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

util::Status poll_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN | POLLERR | POLLHUP, 0};
  int ms = static_cast<int>(std::clamp<int64_t>(limit.count(), 0, 2147483647));
  int r = ::poll(&p, 1, ms);
  if (r > 0) return {};
  if (r == 0) return util::err("timeout");
  return util::err(util::format("poll: {}", util::os_error_text(errno)));
}

std::string status_text(const process::ExitStatus& e) {
  if (e.code >= 0) return util::format("exit status: {}", e.code);
  return util::format("signal: {}", e.signal);
}

util::Result<std::string> read_handoff(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return util::err(util::format("open filtered launch spec {}: {}", path, util::os_error_text(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::err(util::format("open filtered launch spec {}: {}", path, util::os_error_text(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxSpecBytes)
      return util::err(util::format("parse filtered launch spec {}: larger than {} bytes", path, kMaxSpecBytes));
  }
  return text;
}

// A hand-off on one of our descriptors is closed once read; a file is
// removed (it held every secret of the launch).
void discard_handoff(const std::string& path) {
  constexpr std::string_view prefix = "/proc/self/fd/";
  if (path.starts_with(prefix)) {
    std::string number = path.substr(prefix.size());
    if (!number.empty() && number.size() < 6 && number.find_first_not_of("0123456789") == std::string::npos) {
      int fd = std::stoi(number);
      if (fd > 2) ::close(fd);
    }
    return;
  }
  if (::unlink(path.c_str()) != 0)
    util::log::warn("holvik_desktop_lib::sandbox::filtered_net", "remove filtered launch spec {} failed: {}", path,
                    util::os_error_text(errno));
}

// The sandbox's own process once bubblewrap reported it: killed before the
// block pipe is let go on every failure, so the tool never starts unfiltered.
struct ReportedChild {
  UniqueFd pidfd;
  void kill() const {
    if (pidfd) (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  }
};

struct SlirpSidecar {
  process::ChildProcess child;
  UniqueFd exit_write;
  void stop() {
    exit_write.reset();  // slirp4netns ends when its exit pipe closes
    if (child.reaped()) return;
    if (!child.wait_until(Clock::now() + kSlirpStopLimit)) child.kill_and_wait();
  }
};

// Children that must not outlive the helper, whatever ends it, get SIGKILL
// when it dies (in the child, before exec: system calls only).
pid_t g_helper_pid = 0;
int die_with_helper() noexcept {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
  return ::getppid() == g_helper_pid ? 0 : ESRCH;  // it ended before the setting took
}

// One byte from the launch: the tool may start. Its end of the pipe closed
// without one, or nothing within the limit: it may not.
util::Status wait_for_gate(int fd) {
  const auto deadline = Clock::now() + kGateLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return util::err("the launch did not let the tool start in time");
    if (auto polled = poll_readable(fd, left); !polled.ok()) return util::err(util::format("wait for the launch: {}", polled.error()));
    char byte;
    ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1) return {};
    return util::err("the launch did not let the tool start");
  }
}

// The sandbox's wrapper: dies with us, then enters the namespaces bubblewrap
// runs in (and mounts the Mirror folders there).
int enter_sandbox_namespaces() noexcept {
  if (int e = die_with_helper()) return e;
  return nested::enter();
}

util::Result<SlirpSidecar> start_slirp(pid_t pid, const std::string& search) {
  auto ready = make_pipe();
  if (!ready.ok()) return util::err(ready.error());
  auto exit = make_pipe();
  if (!exit.ok()) return util::err(exit.error());
  auto program = process::find_on_path("slirp4netns", search);
  if (!program) return util::err("find slirp4netns: not found on PATH or in the system directories");
  process::Spec spec;
  spec.argv = {program->native(), "--configure", "--mtu=65520", "--ready-fd=3", "--exit-fd=4",
               util::format("--userns-path=/proc/{}/ns/user", pid), "--enable-seccomp", std::to_string(pid), "tap0"};
  spec.fds = {{3, ready.value().second.get()}, {4, exit.value().first.get()}};
  // Not in the terminal's foreground group (Ctrl-C is the tool's), and
  // never without us.
  spec.group = process::Group::New;
  spec.before_exec = &die_with_helper;
  auto child = process::spawn(spec);
  if (!child.ok()) return util::err(util::format("spawn slirp4netns for pid {}: {}", pid, child.error().text));
  ready.value().second.reset();
  exit.value().first.reset();
  SlirpSidecar sidecar{std::move(child).value(), std::move(exit.value().second)};

  std::string failure;
  if (auto polled = poll_readable(ready.value().first.get(), kSlirpReadyLimit); !polled.ok()) {
    failure = polled.error();
  } else {
    char byte;
    ssize_t n;
    do n = ::read(ready.value().first.get(), &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) return sidecar;
    failure = n == 0 ? "ready fd closed without data" : util::format("read ready fd: {}", util::os_error_text(errno));
  }
  auto exited = sidecar.child.try_wait();
  if (!exited) sidecar.child.kill_and_wait();
  if (exited) return util::err(util::format("slirp4netns exited during setup ({}): {}", status_text(*exited), failure));
  return util::err(util::format("slirp4netns did not become ready: {}", failure));
}

// Runs a firewall program (by its host path) in the wrapper's user and
// network namespaces; the mount namespace stays the host's.
util::Status run_nsenter(pid_t pid, const std::string& nsenter, const std::filesystem::path& program,
                         const std::vector<std::string>& args, const std::optional<std::string>& input) {
  std::string name = program.filename().native();
  std::vector<std::string> argv = {nsenter, "-t", std::to_string(pid), "-U", "--preserve-credentials", "-n", "--",
                                   program.native()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options{.time_limit = kFirewallStepLimit, .output_cap = 1u << 20};
  options.err = process::Output::Capture;
  UniqueFd stdin_file;
  if (input) {
    auto fd = util::sealed_memfd("holvik-firewall", *input);
    if (!fd.ok()) return util::err(util::format("open stdin for nsenter {}", name));
    stdin_file = std::move(fd).value();
    options.in = process::Input::Fd;
    options.in_fd = stdin_file.get();
  }
  auto r = process::run(argv, {}, options);
  if (!r.started()) return util::err(util::format("spawn nsenter {}: {}", name, util::os_error_text(r.spawn_error)));
  if (r.timed_out || !r.exit) return util::err(util::format("wait for nsenter {}: timed out", name));
  if (r.exit->success()) return {};
  std::string err = util::trim_unicode(util::lossy_utf8(r.err));
  std::string out = util::trim_unicode(util::lossy_utf8(r.out));
  return util::err(util::format("{} failed with {}: {}{}{}", name, status_text(*r.exit), err, out.empty() ? "" : " / ", out));
}

util::Status apply_firewall(pid_t pid, uint16_t port, const std::string& search) {
  auto nsenter = process::find_on_path("nsenter", search);
  if (!nsenter) return util::err("find nsenter: not found on PATH or in the system directories");
  std::vector<std::string> errors;
  if (auto nft = process::find_on_path("nft", search)) {
    auto applied = run_nsenter(pid, nsenter->native(), *nft, {"-f", "-"}, nft_script(port));
    if (applied.ok()) return {};
    errors.push_back(util::format("nft: {}", applied.error()));
  }
  auto iptables = process::find_on_path("iptables", search);
  if (iptables) {
    const std::vector<std::vector<std::string>> rules = {
        {"-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"},
        {"-A", "OUTPUT", "-d", kProxyHost, "-p", "tcp", "--dport", std::to_string(port), "-j", "ACCEPT"},
        {"-P", "OUTPUT", "DROP"}};
    util::Status failed;
    for (const auto& rule : rules)
      if (failed = run_nsenter(pid, nsenter->native(), *iptables, rule, std::nullopt); !failed.ok()) break;
    if (failed.ok()) {
      // IPv6 has no route out of slirp4netns here; the policy is for a
      // build of it that would give one.
      if (auto ip6 = process::find_on_path("ip6tables", search)) {
        (void)run_nsenter(pid, nsenter->native(), *ip6, {"-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"}, std::nullopt);
        (void)run_nsenter(pid, nsenter->native(), *ip6, {"-P", "OUTPUT", "DROP"}, std::nullopt);
      }
      return {};
    }
    errors.push_back(util::format("iptables: {}", failed.error()));
  }
  if (errors.empty()) return util::err("no nft or iptables firewall backend is available");
  std::string joined;
  for (size_t k = 0; k < errors.size(); ++k) joined += (k ? "; " : "") + errors[k];
  return util::err(util::format("could not install filtered network firewall: {}", joined));
}

// Processes that ended up ours as the subreaper (the sandbox's, after its
// bubblewrap died) are killed and reaped; `keep` is left alone.
void end_orphans(pid_t keep) {
  for (int round = 0; round < 16; ++round) {
    std::string path = util::format("/proc/self/task/{}/children", ::gettid());
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    char buf[4096];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return;
    buf[n] = '\0';
    std::vector<pid_t> pids;
    for (char* p = buf; *p;) {
      char* end = nullptr;
      long v = std::strtol(p, &end, 10);
      if (end == p) break;
      if (v > 0 && v != keep) pids.push_back(static_cast<pid_t>(v));
      p = end;
    }
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  }
}

// Whether the application's lifeline reads as ended (its write end is
// gone with the application; it never writes).
bool application_gone(int lifeline) {
  pollfd p{lifeline, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n != 0;
}

// The wrapper's end, or none once the application is gone (with a lifeline
// only; a lifeline that cannot be watched counts as gone).
std::optional<process::ExitStatus> wait_unless_application_ends(process::ChildProcess& child, int lifeline) {
  if (lifeline < 0) return child.wait();
  pollfd watched[2] = {{child.pidfd(), POLLIN, 0}, {lifeline, POLLIN, 0}};
  for (;;) {
    int n = ::poll(watched, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && watched[0].revents != 0) return child.wait();
    if (n < 0 || watched[1].revents != 0) return std::nullopt;
  }
}

int result_code(const process::ExitStatus& e) {
  if (e.code >= 0) return e.code;
  if (e.signal > 0) return 128 + e.signal;
  return 1;
}

}  // namespace

std::string nft_script(uint16_t port) {
  return util::format(
      "table inet holvik_filter {\n"
      "  chain output {\n"
      "    type filter hook output priority 0; policy drop;\n"
      "    oifname \"lo\" accept\n"
      "    ip daddr {} tcp dport {} accept\n"
      "  }\n"
      "}\n",
      kProxyHost, port);
}

util::Result<WrappedCommand> wrap_command(const FilteredLaunchSpec& spec, unsigned uid, unsigned gid) {
  const auto& v = spec.bwrap_argv;
  size_t end = spec.options_end.value_or(std::find(v.begin(), v.end(), "--") - v.begin());
  end = std::min(end, v.size());
  std::vector<std::string> options(v.begin() + 1, v.begin() + static_cast<std::ptrdiff_t>(end));
  auto has = [&](std::string_view flag) {
    // Only where an option name can stand: not as a variable's name or
    // value (the texts a profile controls; the builder's other values are
    // absolute paths and numbers).
    for (size_t i = 0; i < options.size(); ++i)
      if (options[i] == flag && (i < 1 || options[i - 1] != "--setenv") && (i < 2 || options[i - 2] != "--setenv") &&
          (i < 1 || options[i - 1] != "--unsetenv"))
        return true;
    return false;
  };
  if (spec.filter_network && !has("--share-net")) options.push_back("--share-net");
  if (has("--unshare-user") && !has("--uid")) options.insert(options.end(), {"--uid", std::to_string(uid), "--gid", std::to_string(gid)});
  WrappedCommand out;
  for (const auto& o : options) {
    if (o.find('\0') != std::string::npos) return util::err("a sandbox option holds a NUL byte");
    out.payload += o;
    out.payload += '\0';
  }
  // The helper's own report of the sandbox's process: "--info-fd", as
  // "--json-status-fd" may be the launch's (bubblewrap takes one of each).
  out.argv = {v.front(), "--args", std::to_string(kOptionsFd), "--block-fd", std::to_string(kBlockFd),
              "--info-fd", std::to_string(kStatusFd)};
  out.argv.insert(out.argv.end(), v.begin() + static_cast<std::ptrdiff_t>(end), v.end());
  return out;
}

util::Result<uint32_t> read_bwrap_child_pid(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string pending;
  bool eof = false;
  for (;;) {
    // A record is a line; bubblewrap's "--info-fd" report is one document
    // over several lines, "{" to "}", taken whole.
    size_t nl = pending.find('\n');
    if (nl != std::string::npos && pending.compare(0, nl, "{") == 0) {
      size_t close = pending.find("\n}", nl);
      nl = close == std::string::npos ? std::string::npos : close + 2;
    }
    if (nl == std::string::npos && eof) {
      if (pending.empty()) return util::err("bwrap exited before reporting child-pid");
      nl = pending.size();
    }
    if (nl == std::string::npos) {
      if (pending.size() > kMaxStatusLine) return util::err("read bwrap status: line too long");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return util::err("wait for bwrap child pid: timeout");
      if (auto polled = poll_readable(fd, left); !polled.ok())
        return util::err(util::format("wait for bwrap child pid: {}", polled.error()));
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::err(util::format("read bwrap status: {}", util::os_error_text(errno)));
      if (n == 0) eof = true;
      pending.append(buf, static_cast<size_t>(n > 0 ? n : 0));
      continue;
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, std::min(nl + 1, pending.size()));
    if (!util::is_valid_utf8(line)) return util::err("read bwrap status: stream did not contain valid UTF-8");
    Json doc = Json::parse(line, nullptr, false);
    if (doc.is_discarded()) return util::err(util::format("parse bwrap status JSON {}: not JSON", Json(line).dump()));
    if (!doc.is_object()) continue;
    if (auto pid = doc.find("child-pid"); pid != doc.end() && pid->is_number_unsigned()) {
      uint64_t p = pid->get<uint64_t>();
      if (p > std::numeric_limits<uint32_t>::max()) return util::err(util::format("bwrap child-pid out of range: {}", p));
      return static_cast<uint32_t>(p);
    }
    if (auto code = doc.find("exit-code"); code != doc.end() && code->is_number_integer())
      return util::err(util::format("bwrap exited during filtered setup with code {}", code->get<int64_t>()));
  }
}

util::Result<int> run_helper_inner(const std::string& spec_path) {
  // Whatever the sandbox leaves behind becomes ours to end, not init's.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  g_helper_pid = ::getpid();
  // Ctrl-C and Ctrl-\ in the terminal are the tool's; we must outlive it.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);

  auto text = read_handoff(spec_path);
  if (!text.ok()) return util::err(text.error());
  auto parsed = parse_spec(text.value());
  if (!parsed.ok()) return util::err(util::format("parse filtered launch spec {}: {}", spec_path, parsed.error()));
  discard_handoff(spec_path);
  FilteredLaunchSpec spec = std::move(parsed).value();
  const std::string search = host_tool_path(spec.path);

  if (spec.filter_network) {
    PreflightHost host = current_host();
    host.path_var = spec.path;
    if (auto pre = preflight_on(host); !pre.ok()) return util::err(pre.error());
  }
  if (spec.version != 1) return util::err(util::format("unsupported filtered launch spec version {}", spec.version));
  if (spec.bwrap_argv.empty()) return util::err("filtered launch spec has empty bwrap argv");
  if (!util::lossy_utf8(spec.bwrap_argv.front()).ends_with("bwrap"))
    return util::err(util::format("filtered helper expected bwrap argv, got {}", util::lossy_utf8(spec.bwrap_argv.front())));
  std::set<int> ours = {0, 1, 2, seccomp::kFilterFd, kOptionsFd, kBlockFd, kStatusFd};
  for (int fd : spec.fds) {
    if (ours.contains(fd)) return util::err(util::format("filtered launch spec hands on descriptor {}, which is the helper's", fd));
    if (::fcntl(fd, F_GETFD) < 0) return util::err(util::format("filtered launch spec names descriptor {}, which is not open", fd));
    ours.insert(fd);
  }
  // The gate and the lifeline are the helper's alone: moved off their
  // numbers, close-on-exec, so bubblewrap never gets them.
  auto take = [&](std::optional<int> given, const char* what, UniqueFd& into) -> util::Status {
    if (!given) return {};
    if (ours.contains(*given)) return util::err(util::format("filtered launch spec {} descriptor {}, which is taken", what, *given));
    if (::fcntl(*given, F_GETFD) < 0) return util::err(util::format("filtered launch spec {} descriptor {}, which is not open", what, *given));
    ours.insert(*given);
    into.reset(::fcntl(*given, F_DUPFD_CLOEXEC, 3));
    ::close(*given);
    if (!into) return util::err(util::format("{}: {}", what, util::os_error_text(errno)));
    return {};
  };
  UniqueFd gate, lifeline;
  if (auto taken = take(spec.gate_fd, "gates on", gate); !taken.ok()) return util::err(taken.error());
  if (auto taken = take(spec.lifeline_fd, "watches the application on", lifeline); !taken.ok()) return util::err(taken.error());
  if (lifeline && application_gone(lifeline.get())) return util::err("the application has ended");
  for (const auto& m : spec.mirrors) {
    for (int layer : {m.lower, m.upper, m.work})
      if (std::find(spec.fds.begin(), spec.fds.end(), layer) == spec.fds.end())
        return util::err(util::format("filtered launch spec names Mirror layer {}, which it does not hand on", layer));
    if (ours.contains(m.merged)) return util::err(util::format("filtered launch spec reuses descriptor {} for a Mirror", m.merged));
    ours.insert(m.merged);
  }
  if (auto ready = nested::prepare(::getuid(), ::getgid(), spec.filter_network, spec.mirrors); !ready.ok())
    return util::err(ready.error());

  auto wrapped = wrap_command(spec, ::getuid(), ::getgid());
  if (!wrapped.ok()) return util::err(wrapped.error());
  auto options = util::sealed_memfd("holvik-sandbox-options", wrapped.value().payload);
  if (!options.ok()) return util::err(options.error());
  auto filter = seccomp::system_call_filter();
  if (!filter.ok()) return util::err(filter.error());
  auto block = make_pipe();
  if (!block.ok()) return util::err(block.error());
  auto status = make_pipe();
  if (!status.ok()) return util::err(status.error());

  process::Spec wrapper;
  wrapper.argv = wrapped.value().argv;
  wrapper.env = {};  // bubblewrap is PID 1 inside; its environment is readable there
  wrapper.fds = {{0, 0}, {1, 1}, {2, 2}, {kOptionsFd, options.value().get()}, {seccomp::kFilterFd, filter.value().get()},
                 {kBlockFd, block.value().first.get()}, {kStatusFd, status.value().second.get()}};
  for (int fd : spec.fds) wrapper.fds.push_back({fd, fd});
  // In our group: the terminal's job control and a stop reach it as they
  // reach us. It dies with us.
  wrapper.group = process::Group::Same;
  wrapper.before_exec = &enter_sandbox_namespaces;
  auto spawned = process::spawn(wrapper);
  if (!spawned.ok()) {
    if (spawned.error().error_number == nested::kLayerReplaced) return util::err(nested::failure_text(nested::kLayerReplaced));
    return util::err(util::format("spawn filtered netns wrapper: {}", spawned.error().text));
  }
  process::ChildProcess child = std::move(spawned).value();
  block.value().first.reset();
  status.value().second.reset();
  options.value().reset();
  filter.value().reset();
  for (int fd : spec.fds) ::close(fd);  // bubblewrap has them now
  UniqueFd release = std::move(block.value().second);

  ReportedChild sandbox;
  // Every failure from here: the sandbox's process first (it waits on the
  // block pipe we still hold), then the wrapper, then what it left.
  auto abandon = [&](std::optional<SlirpSidecar>& slirp, std::string why) -> util::Result<int> {
    sandbox.kill();
    child.kill_and_wait();
    end_orphans(slirp ? slirp->child.pid() : -1);
    if (slirp) slirp->stop();
    release.reset();
    return util::err(std::move(why));
  };
  std::optional<SlirpSidecar> slirp;

  auto reported = read_bwrap_child_pid(status.value().first.get(), kReportLimit);
  if (!reported.ok()) return abandon(slirp, reported.error());
  sandbox.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(reported.value()), 0)));
  if (!sandbox.pidfd) return abandon(slirp, util::format("pin bwrap child {}: {}", reported.value(), util::os_error_text(errno)));

  if (spec.filter_network) {
    auto started = start_slirp(child.pid(), search);
    if (!started.ok()) return abandon(slirp, started.error());
    slirp = std::move(started).value();
    if (auto fw = apply_firewall(child.pid(), spec.proxy_port, search); !fw.ok()) return abandon(slirp, fw.error());
  }

  if (gate) {
    if (auto opened = wait_for_gate(gate.get()); !opened.ok()) return abandon(slirp, opened.error());
    gate.reset();
  }

  ssize_t wrote;
  do wrote = ::write(release.get(), "1", 1);
  while (wrote < 0 && errno == EINTR);
  if (wrote != 1)
    return abandon(slirp, util::format("release filtered bwrap: {}", wrote == 0 ? "short write to fd" : util::os_error_text(errno)));
  release.reset();

  std::optional<process::ExitStatus> exit = wait_unless_application_ends(child, lifeline.get());
  // The sandbox first: bubblewrap's end (or ours) takes it down anyway, but
  // not before it had a moment to run on without the application.
  sandbox.kill();
  if (!exit) exit = child.kill_and_wait();
  end_orphans(slirp ? slirp->child.pid() : -1);
  if (slirp) slirp->stop();
  return result_code(*exit);
}

}  // namespace holvik::sandbox::filtered_net
