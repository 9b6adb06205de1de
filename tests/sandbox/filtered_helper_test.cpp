// The filtered-network helper for real: the application's executable in
// helper mode, run as an unprivileged user with real bubblewrap, unshare,
// slirp4netns, nsenter and nft or iptables, on a hand-off file.
//
// Test set-up: /dev/net/tun is made usable for every user (mode 0666, as a
// desktop has it; these machines ship it 0600 root, and slirp4netns run by
// an unprivileged user cannot open it then). SetUp does it when run as root.
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "process/find.hpp"
#include "sandbox/filtered_net.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_network.hpp"

namespace holvik::sandbox::filtered_net {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

// Processes of nobody: pid and command line with the working directory.
std::map<pid_t, std::string> nobody_processes() {
  std::map<pid_t, std::string> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != kNobody) continue;
    std::string stat = testing::read_all(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') continue;
    std::string line = testing::read_all(e.path() / "cmdline");
    for (auto& c : line)
      if (c == '\0') c = ' ';
    std::error_code ec;
    out[std::stoi(name)] = line + " cwd=" + fs::read_symlink(e.path() / "cwd", ec).native();
  }
  return out;
}

// A listening TCP socket on every address of this network namespace.
int listen_on(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// What the sandboxed probe prints: how each way out fared.
constexpr char kProbe[] = R"PY(
import socket, subprocess, sys
port = int(sys.argv[1]); other = int(sys.argv[2])
def tcp(host, p, fam=socket.AF_INET):
    s = socket.socket(fam, socket.SOCK_STREAM); s.settimeout(2)
    try:
        s.connect((host, p)); return "open"
    except OSError as e:
        return "closed"
def udp(host, p):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(b"x", (host, p)); return "sent"
    except OSError as e:
        return "refused"
print("proxy", tcp("10.0.2.2", port))
print("other-port", tcp("10.0.2.2", other))
print("other-address", tcp("192.0.2.1", port))
print("udp-53", udp("10.0.2.3", 53))
print("udp-443", udp("192.0.2.1", 443))
print("ipv6", tcp("2001:db8::1", port, socket.AF_INET6))
for cmd in (["nft", "flush", "ruleset"], ["iptables", "-P", "OUTPUT", "ACCEPT"]):
    try:
        r = subprocess.run(cmd, capture_output=True).returncode
    except OSError:
        r = "missing"
    print("change-" + cmd[0], "ok" if r == 0 else "refused")
print("capeff", open("/proc/self/status").read().split("CapEff:\t")[1].split("\n")[0])
print("uid", __import__("os").getuid())
)PY";

class FilteredHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "needs root to drop to an unprivileged user with setpriv";
    for (const char* p : {"bwrap", "slirp4netns", "unshare", "nsenter"})
      if (!process::find_on_path(p, "/usr/sbin:/usr/bin:/sbin:/bin")) GTEST_SKIP() << p << " is not installed";
    // The test set-up's one change to the machine: the TUN device as a
    // desktop has it.
    struct stat tun {};
    if (::stat("/dev/net/tun", &tun) == 0 && (tun.st_mode & 0666) != 0666) ::chmod("/dev/net/tun", 0666);
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(dir_ / "bin");
    ::chown(dir_.path().c_str(), kNobody, kNobody);
    ::chown((dir_ / "bin").c_str(), kNobody, kNobody);
  }

  void stand_in(const std::string& name, const std::string& body) {
    auto p = dir_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }

  // A sandbox running `command`, the way the launcher's vectors look
  // (filter on 9, options ended by "--").
  FilteredLaunchSpec spec_for(std::vector<std::string> command, uint16_t port = 9) {
    FilteredLaunchSpec spec;
    spec.bwrap_argv = {"/usr/bin/bwrap", "--die-with-parent", "--unshare-all", "--unshare-user", "--disable-userns",
                       "--cap-drop", "ALL", "--clearenv", "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin",
                       "--seccomp", "9", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
                       "--bind", dir_.path().native(), dir_.path().native()};
    spec.options_end = spec.bwrap_argv.size();
    spec.bwrap_argv.push_back("--");
    spec.bwrap_argv.insert(spec.bwrap_argv.end(), command.begin(), command.end());
    spec.proxy_port = port;
    spec.path = (dir_ / "bin").native() + ":/usr/bin:/bin";
    return spec;
  }

  // The helper as nobody on a hand-off file; `wrap` goes before setpriv
  // (run as root: a mount namespace that hides a program).
  testing::ProcessResult run_helper(const FilteredLaunchSpec& spec, std::vector<std::string> wrap = {}) {
    spec_file_ = dir_ / ("handoff-" + std::to_string(++runs_) + ".json");
    std::ofstream(spec_file_) << spec_text(spec);
    ::chown(spec_file_.c_str(), kNobody, kNobody);
    ::chmod(spec_file_.c_str(), 0600);
    std::vector<std::string> argv = std::move(wrap);
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                             "/usr/bin/env", "-i", "-C", dir_.path().native(), "PATH=/usr/bin:/bin", HOLVIK_TEST_BINARY, kHelperSwitch,
                             spec_file_.native()});
    return testing::run_process(argv, {}, 60000);
  }

  // Nothing of the run may be left: no process naming this test's folder
  // or working in it (the helper and its children work where it was
  // started), and no hand-off.
  void expect_nothing_left() {
    for (const auto& [pid, line] : nobody_processes())
      EXPECT_EQ(line.find(dir_.path().native()), std::string::npos) << pid << ": " << line;
    EXPECT_FALSE(fs::exists(spec_file_)) << "the hand-off was left behind";
  }

  testing::TempDir dir_;
  fs::path spec_file_;
  int runs_ = 0;
};

// The sandbox's exit status is the helper's: 3 stays 3, SIGTERM is 143;
// slirp4netns is gone right after the sandbox ends.
TEST_F(FilteredHelper, ExitStatusPropagatesAndNothingIsLeft) {
  struct Row {
    const char* script;
    int status;
  } rows[] = {{"exit 3", 3}, {"kill -TERM $$", 143}};
  for (const auto& row : rows) {
    auto end_file = dir_ / "sandbox-end";
    std::string script = "date +%s%N > " + end_file.native() + "; " + row.script;
    auto r = run_helper(spec_for({"/bin/sh", "-c", script, dir_.path().native()}));
    auto helper_end = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(r.status, row.status) << row.script << ": " << r.err;
    std::ifstream in(end_file);
    long long sandbox_end = 0;
    in >> sandbox_end;
    ASSERT_GT(sandbox_end, 0) << r.err;
    // The helper returns only once slirp4netns has ended.
    RecordProperty(std::string("sandbox_end_to_helper_end_ms_") + std::to_string(row.status),
                   std::to_string((helper_end - sandbox_end) / 1000000));
    EXPECT_LT(helper_end - sandbox_end, 500'000'000LL) << "ms: " << (helper_end - sandbox_end) / 1000000;
    expect_nothing_left();
  }
}

// Failure injection: each failure is one exact text with status 1, the tool
// never runs, nothing is left.
TEST_F(FilteredHelper, FailuresEndEverythingWithTheirTexts) {
  auto ran = dir_ / "tool-ran";
  std::vector<std::string> tool = {"/bin/sh", "-c", "touch " + ran.native(), dir_.path().native()};
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::function<void(FilteredLaunchSpec&)> edit;
    std::string text;
    std::vector<std::string> wrap = {};
  } rows[] = {
      {"bubblewrap exits early", [] {},
       [](FilteredLaunchSpec& s) { s.bwrap_argv.insert(s.bwrap_argv.begin() + 1, "--no-such-option"); ++*s.options_end; },
       "bwrap exited before reporting child-pid"},
      {"firewall fails",
       [&] {
         stand_in("nft", "echo 'nft: boom' >&2; exit 1");
         stand_in("iptables", "echo 'iptables: boom' >&2; exit 2");
       },
       [](FilteredLaunchSpec&) {},
       "could not install filtered network firewall: nft: nft failed with exit status: 1: nft: boom; iptables: "
       "iptables failed with exit status: 2: iptables: boom"},
      {"slirp4netns never ready", [&] { stand_in("slirp4netns", "exec sleep 60"); }, [](FilteredLaunchSpec&) {},
       "slirp4netns did not become ready: timeout"},
      // The launch's gate, closed without its byte (the launch ended the
      // sandbox, or is gone): the tool never starts.
      {"the launch's gate closes", [] {}, [](FilteredLaunchSpec& s) { s.gate_fd = kGateFd; },
       "the launch did not let the tool start",
       {"/bin/bash", "-c", "exec \"$@\" 13</dev/null", "bash"}},
      // The application's lifeline already at its end: the application
      // is gone before the sandbox was made.
      {"the application has ended", [] {}, [](FilteredLaunchSpec& s) { s.lifeline_fd = kLifelineFd; },
       "the application has ended",
       {"/bin/bash", "-c", "exec \"$@\" 14</dev/null", "bash"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_ / "bin");
    fs::create_directories(dir_ / "bin");
    ::chown((dir_ / "bin").c_str(), kNobody, kNobody);
    row.arrange();
    auto spec = spec_for(tool);
    row.edit(spec);
    auto r = run_helper(spec, row.wrap);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("holvik filtered network helper: " + row.text + "\n")) << r.err;
    EXPECT_FALSE(fs::exists(ran)) << "the tool ran";
    expect_nothing_left();
  }
}

// The application ends while its sandbox runs (the lifeline's far end is
// a process that ends after two seconds): the helper kills the sandbox,
// whose tool ignores the polite signals, and slirp4netns, and ends itself.
// In the filtered network and without it (the Mirror's namespace alone).
TEST_F(FilteredHelper, EndsWithTheApplication) {
  auto started = dir_ / "tool-started";
  std::vector<std::string> tool = {"/bin/sh", "-c", "trap '' TERM HUP INT; touch " + started.native() + "; while :; do sleep 1; done",
                                   dir_.path().native()};
  for (bool filtered : {true, false}) {
    SCOPED_TRACE(filtered ? "filtered" : "namespace only");
    fs::remove(started);
    auto spec = spec_for(tool);
    spec.filter_network = filtered;
    spec.lifeline_fd = kLifelineFd;
    auto begin = std::chrono::steady_clock::now();
    auto r = run_helper(spec, {"/bin/bash", "-c", "sleep 2 | exec \"$@\" 14<&0 0</dev/null", "bash"});
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(fs::exists(started)) << r.err;
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    EXPECT_LT(took, std::chrono::seconds(10));
    expect_nothing_left();
  }
}

// From inside, only the proxy's address and port answer; UDP, IPv6, other
// ports and addresses fail; the firewall cannot be changed; no capability.
// Both firewall programs: nft, and iptables when nft is hidden.
TEST_F(FilteredHelper, OnlyTheProxyPortIsReachable) {
  HOLVIK_IN_TEST_NETWORK();
  const uint16_t port = 18080, other = 18081;
  int a = listen_on(port), b = listen_on(other);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto probe = dir_ / "probe.py";
  std::ofstream(probe) << kProbe;
  // nft hidden: an empty, non-executable file mounted over it.
  auto hidden = dir_ / "not-nft";
  std::ofstream(hidden) << "";
  std::string hide = "mount --bind " + hidden.native() + " /usr/sbin/nft && exec \"$@\"";
  for (bool with_nft : {true, false}) {
    SCOPED_TRACE(with_nft ? "nft" : "iptables");
    if (!with_nft && !process::find_on_path("iptables", "/usr/sbin:/sbin")) continue;
    std::vector<std::string> wrap;
    if (!with_nft) wrap = {"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c", hide, "sh"};
    auto r = run_helper(spec_for({"/usr/bin/python3", probe.native(), std::to_string(port), std::to_string(other)}, port),
                        wrap);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "proxy open\nother-port closed\nother-address closed\nudp-53 refused\nudp-443 refused\nipv6 closed\n"
              "change-nft refused\nchange-iptables refused\ncapeff 0000000000000000\nuid 65534\n")
        << r.err;
  }
  ::close(a);
  ::close(b);
}

}  // namespace
}  // namespace holvik::sandbox::filtered_net
