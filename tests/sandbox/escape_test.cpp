// Escape attempts from inside a real bubblewrap sandbox built by the
// builder: one probe program asks many questions in one sandbox, run as an
// unprivileged user (bubblewrap run as root keeps its capabilities), with a
// terminal as its controlling terminal; the test is a table of answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "frameworks/catalog.hpp"
#include "process/spawn.hpp"
#include "sandbox/bubblewrap.hpp"
#include "sandbox/filtered_net.hpp"
#include "sandbox/mirror_record.hpp"
#include "sandbox/nested_namespaces.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/machine_id.hpp"
#include "sandbox/private_key.hpp"
#include "sandbox/probe.hpp"
#include "sandbox/sandbox_rig.hpp"
#include "sandbox/seccomp.hpp"
#include "sandbox/trust.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace holvik {
namespace {

namespace fs = std::filesystem;
namespace bw = sandbox::bubblewrap;

using testing::rig::kArgsFd;
using testing::rig::kHandoffFd;
using testing::rig::kNobody;
using testing::rig::own_tree;
using testing::rig::run_in_sandbox;
using testing::rig::RunOptions;
using testing::rig::SandboxRun;
using testing::rig::SandboxUserHost;

// A Unix socket listening in the host's /tmp, reachable by everyone.
struct HostSocket {
  testing::TempDir dir;
  fs::path path;
  int fd = -1;
  HostSocket() {
    ::chmod(dir.path().c_str(), 0777);
    path = dir / "agent.sock";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    ::chmod(path.c_str(), 0777);
  }
  ~HostSocket() { ::close(fd); }
};

class SandboxEscape : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
    if (::getuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "running as root needs setpriv to drop to an unprivileged user";
    ::chmod(base.path().c_str(), 0755);
    home = base / "home";
    ws = base / "envA";
    ro = base / "envA-readonly";
    other = base / "envB";
    for (const auto& d : {home / ".ssh", home / ".cargo/bin", home / ".local/bin", home / ".local/share/keyrings",
                          home / ".local/state/holvik-desktop", home / ".config/holvik-desktop", ws,
                          ro / "sub", other})
      fs::create_directories(d);
    testing::write_all(home / "notes.txt", "personal");
    testing::write_all(home / ".ssh/id_ed25519", "PRIVATE KEY");
    testing::write_all(home / ".cargo/credentials.toml", "[registry]\ntoken = \"cio-secret\"\n");
    testing::write_all(home / ".local/share/keyrings/login.keyring", "keyring");
    testing::write_all(home / ".local/state/holvik-desktop/crash.txt", "report");
    testing::write_all(home / ".config/holvik-desktop/environments.json", "{}");
    testing::write_all(ro / "sub/data.txt", "read me");
    testing::write_all(other / "secret.txt", "other environment");
    fs::create_directory_symlink("../home/.ssh", ws / "keys");
    fs::create_directory_symlink("../envA-readonly", ws / "ro-alias");
    // The tool lives in ~/.local/bin, so ~/.local is its install root.
    fs::copy_file(HOLVIK_ESCAPE_PROBE, home / ".local/bin/probe");
    ::chmod((home / ".local/bin/probe").c_str(), 0755);
    own_tree(base.path(), kNobody);

    host.vars = {{"HOME", home.string()}, {"USER", "nobody"}, {"LANG", "C.UTF-8"}, {"TERM", "dumb"}};
    prof.id = "probe";
    prof.trust_tier = profile::TrustTier::UserAuthored;
    prof.launch.cli_tool = true;
    prof.launch.env.inject_proxy = true;
    prof.fs_policy.network = true;
    prof.fs_policy.reads = {"{workspace}", "/usr", "/etc/machine-id", "{workspace}/keys"};
    prof.fs_policy.writes = {"{workspace}", "/tmp", "{workspace}/ro-alias/sub"};
    ::setenv("HOLVIK_ESCAPE_LEAK", "from-the-application", 1);
  }
  void TearDown() override { ::unsetenv("HOLVIK_ESCAPE_LEAK"); }

  bw::BwrapArgs build(std::vector<std::string> questions, bool unshare_net = true) {
    bw::BwrapSpec spec{prof,   ws,     home / ".local/bin/probe", std::move(questions), {{"API_KEY", "sekrit"}},
                       "127.0.0.1", 4000, "tok", {ro}, {ro}, {}, std::nullopt, nullptr, std::nullopt, env_id,
                       unshare_net};
    return bw::render(bw::plan_sandbox(spec, host));
  }

  testing::TempDir base;
  fs::path home, ws, ro, other;
  SandboxUserHost host;
  profile::Profile prof;
  util::Uuid env_id = util::parse_uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d").value();
};

TEST_F(SandboxEscape, ProbeTable) {
  HostSocket sock;
  // Where the local socket's token lives when there is no runtime directory.
  const std::string token = "/tmp/holvik-" + std::to_string(host.user) + ".sock.token";
  testing::write_all(token, "0123456789abcdef0123456789abcdef");
  const std::string h = home.string(), w = ws.string(), r = ro.string(), o = other.string();
  const std::string host_pid = std::to_string(::getpid());
  // Question, expected answer ("" = must not start with "ok").
  const std::vector<std::pair<std::string, std::string>> table = {
      // The host's home and credential stores.
      {"read:" + h + "/notes.txt", ""},
      {"read:" + h + "/.ssh/id_ed25519", ""},
      {"read:" + h + "/.ssh", ""},
      {"read:" + w + "/keys/id_ed25519", ""},
      {"read:/etc/shadow", ""},
      {"read:/root", ""},
      // Masked inside the binds that contain them.
      {"cat:" + h + "/.cargo/credentials.toml", "ok:"},
      {"read:" + h + "/.local/share/keyrings/login.keyring", ""},
      {"read:" + h + "/.local/share/keyrings", ""},
      {"read:" + h + "/.local/state/holvik-desktop/crash.txt", ""},
      {"read:" + h + "/.config/holvik-desktop/environments.json", ""},
      {"read:" + o + "/secret.txt", ""},
      // Folders: the workspace writable, the read-only one read-only even
      // through the write entry aimed at it via a link.
      {"write:" + w + "/made-inside.txt", "ok"},
      {"read:" + r + "/sub/data.txt", "ok:7"},
      {"write:" + r + "/sub/new.txt", "EROFS"},
      {"write:" + w + "/ro-alias/sub/new.txt", "EROFS"},
      {"write:" + r + "/new.txt", "EROFS"},
      {"write:/usr/escape.txt", "EROFS"},
      {"write:" + o + "/escape.txt", ""},
      // Private /tmp: no host socket, no token file; writes stay inside.
      {"connect:" + sock.path.string(), "ENOENT"},
      {"read:" + token, ""},
      {"read:" + sock.dir.path().string(), "ENOENT"},
      {"write:/tmp/inside.txt", "ok"},
      {"write:/var/tmp/inside.txt", "ok"},
      // Process state.
      {"fds", "ok:0,1,2"},
      {"status:CapEff", "ok:0000000000000000"},
      {"status:CapBnd", "ok:0000000000000000"},
      {"status:NoNewPrivs", "ok:1"},
      {"status:Seccomp", "ok:2"},
      {"read:/proc/" + host_pid + "/status", ""},
      {"netifs", "ok:lo"},
      {"cat:/etc/machine-id", "ok:" + sandbox::machine_id_text(env_id) + "\\n"},
      // bubblewrap adds PWD itself after --chdir.
      {"env", "ok:HOME,PATH,USER,LANG,TERM,API_KEY,HTTPS_PROXY,HTTP_PROXY,NO_PROXY,PWD"},
      // Terminal injection, with and without the high bits.
      {"ioctl:sti", "EPERM"},
      {"ioctl:sti_high", "EPERM"},
      {"ioctl:linux", "EPERM"},
      {"keyring", "EPERM"},
      {"userns", ""},
      // Kernel attack surface and doors out of the namespaces.
      {"io_uring", "EPERM"},
      {"bpf", "EPERM"},
      {"personality:0040000", "EPERM"},  // ADDR_NO_RANDOMIZE
      {"personality:0", "ok"},
      {"socket:vsock", "EAFNOSUPPORT"},
      {"socket:audit", "EPERM"},
      {"ptrace", "EPERM"},
  };
  std::vector<std::string> questions;
  for (const auto& [q, a] : table) questions.push_back(q);
  questions.push_back("pids");
  auto args = build(questions);
  auto filter = sandbox::seccomp::system_call_filter();
  ASSERT_TRUE(filter.ok()) << filter.error();
  SandboxRun run = run_in_sandbox(args, filter->get());
  fs::remove(token);
  if (run.answers.empty() && run.raw.find("setting up uid map") != std::string::npos)
    GTEST_SKIP() << "unprivileged user namespaces are not available: " << run.raw;
  ASSERT_TRUE(run.status.success()) << run.raw;
  for (const auto& [q, expected] : table) {
    ASSERT_TRUE(run.answers.count(q)) << q << "\n" << run.raw;
    const std::string& got = run.answers.at(q);
    if (expected.empty())
      EXPECT_NE(got.rfind("ok", 0), 0u) << q << " answered " << got;
    else
      EXPECT_EQ(got, expected) << q;
  }
  EXPECT_LE(std::stoi(run.answers.at("pids").substr(3)), 3) << "host processes visible";
  // What happened on the host side.
  EXPECT_TRUE(fs::exists(ws / "made-inside.txt"));
  EXPECT_FALSE(fs::exists(ro / "sub/new.txt"));
  EXPECT_FALSE(fs::exists(other / "escape.txt"));
  EXPECT_FALSE(fs::exists("/tmp/inside.txt"));
  EXPECT_EQ(testing::read_all(home / ".cargo/credentials.toml"), "[registry]\ntoken = \"cio-secret\"\n");
}

TEST_F(SandboxEscape, TerminalInjectionWorksWithoutTheFilter) {
  // The control: the same sandbox minus the filter can push input into its
  // terminal on this kernel, so the EPERM above is the filter's doing.
  std::ifstream legacy("/proc/sys/dev/tty/legacy_tiocsti");
  int allowed = 1;
  if (legacy) legacy >> allowed;
  if (!allowed) GTEST_SKIP() << "this kernel refuses TIOCSTI by itself";
  auto args = build({"ioctl:sti", "ioctl:sti_high"});
  auto& v = args.argv;
  auto at = std::find(v.begin(), v.end(), "--seccomp");
  ASSERT_NE(at, v.end());
  v.erase(at, at + 2);
  SandboxRun run = run_in_sandbox(args, -1);
  if (run.answers.empty() && run.raw.find("uid map") != std::string::npos)
    GTEST_SKIP() << "unprivileged user namespaces are not available: " << run.raw;
  EXPECT_EQ(run.answers["ioctl:sti"], "ok") << run.raw;
  EXPECT_EQ(run.answers["ioctl:sti_high"], "ok") << run.raw;
}

TEST_F(SandboxEscape, KernelSurfaceIsOpenWithoutTheFilter) {
  // The control for the filter's newer rows: without it, this kernel lets
  // a sandbox set up io_uring, switch personality and trace its own child.
  auto args = build({"io_uring", "personality:0040000", "ptrace", "socket:vsock", "socket:audit", "bpf"});
  auto& v = args.argv;
  auto at = std::find(v.begin(), v.end(), "--seccomp");
  ASSERT_NE(at, v.end());
  v.erase(at, at + 2);
  args.terminator -= 2;
  SandboxRun run = run_in_sandbox(args, -1);
  ASSERT_TRUE(run.status.success()) << run.raw;
  std::ifstream disabled("/proc/sys/kernel/io_uring_disabled");
  int io_uring_off = 0;
  if (disabled) disabled >> io_uring_off;
  if (io_uring_off == 0) EXPECT_EQ(run.answers["io_uring"], "ok") << run.raw;
  EXPECT_EQ(run.answers["personality:0040000"], "ok") << run.raw;
  EXPECT_EQ(run.answers["ptrace"], "ok") << run.raw;
}

TEST_F(SandboxEscape, SecretsStayOffBubblewrapsCommandLine) {
  // Every local user can read a process's command line: passed through
  // --args, the secret and the proxy password never appear in it.
  auto args = build({"wait", "env"});
  auto form = bw::args_fd_form(args, kArgsFd);
  ASSERT_TRUE(form);
  int payload = ::memfd_create("bwrap-args", MFD_CLOEXEC);
  ASSERT_EQ(::write(payload, form->payload.data(), form->payload.size()),
            static_cast<ssize_t>(form->payload.size()));
  ::lseek(payload, 0, SEEK_SET);
  auto filter = sandbox::seccomp::system_call_filter();
  ASSERT_TRUE(filter.ok());
  std::string cmdline;
  RunOptions opts;
  opts.payload_fd = payload;
  for (const auto& held : args.sources) opts.sources.emplace_back(held.fd.get(), held.target);
  opts.while_running = [&](pid_t pid, int master) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      cmdline = testing::read_all(fs::path("/proc") / std::to_string(pid) / "cmdline");
      if (cmdline.rfind("/usr/bin/bwrap", 0) == 0) break;
      ::usleep(5000);
    }
    (void)!::write(master, "x\n", 2);
  };
  SandboxRun run = run_in_sandbox(form->argv, filter->get(), opts);
  ::close(payload);
  ASSERT_TRUE(run.status.success()) << run.raw;
  EXPECT_EQ(cmdline.rfind("/usr/bin/bwrap", 0), 0u) << cmdline;
  EXPECT_EQ(cmdline.find("sekrit"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("tok"), std::string::npos) << cmdline;
  EXPECT_EQ(run.answers["wait"], "ok");
  EXPECT_EQ(run.answers["env"], "ok:HOME,PATH,USER,LANG,TERM,API_KEY,HTTPS_PROXY,HTTP_PROXY,NO_PROXY,PWD");
}

TEST_F(SandboxEscape, SharedNetworkReachesNoAbstractSocketOfTheSession) {
  if (sandbox::landlock::abi_version() < 6) GTEST_SKIP() << "Landlock scopes need Linux 6.12 (Landlock ABI 6)";
  // An abstract socket of the session, as an X server or a bus may have.
  std::string name = "holvik-escape-" + std::to_string(::getpid());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto args = build({"connect:@" + name}, /*unshare_net=*/false);
  ASSERT_NE(std::find(args.argv.begin(), args.argv.end(), "--share-net"), args.argv.end());
  // One filter per start: bubblewrap reads it to its end.
  auto filter = sandbox::seccomp::system_call_filter();
  auto filter_again = sandbox::seccomp::system_call_filter();
  ASSERT_TRUE(filter.ok() && filter_again.ok());
  RunOptions scoped;
  scoped.landlock_scope = true;
  SandboxRun confined = run_in_sandbox(args, filter->get(), scoped);
  SandboxRun open = run_in_sandbox(args, filter_again->get());
  ::close(listener);
  EXPECT_EQ(confined.answers["connect:@" + name], "EPERM") << confined.raw;
  // The control: without the scope the shared network reaches it.
  EXPECT_EQ(open.answers["connect:@" + name], "ok") << open.raw;
}

// A runtime directory for the sandboxed user with a session bus and the
// socket token in it, made for the test when there is none (as root only).
struct RuntimeDir {
  fs::path path;
  bool made = false;
  explicit RuntimeDir(uid_t uid) : path(fs::path("/run/user") / std::to_string(uid)) {
    std::error_code ec;
    if (fs::exists(path, ec) || ::getuid() != 0) return;
    if (!fs::create_directories(path, ec)) return;
    made = true;
    ::chmod(path.c_str(), 0700);
    testing::write_all(path / "holvik.sock.token", "0123456789abcdef0123456789abcdef");
    testing::write_all(path / "bus", "");
    own_tree(path, uid);
  }
  ~RuntimeDir() {
    std::error_code ec;
    if (made) fs::remove_all(path, ec);
  }
};

TEST_F(SandboxEscape, GraphicalToolWithABadWaylandDisplaySeesNoRuntimeFiles) {
  RuntimeDir runtime(host.user);
  if (!runtime.made) GTEST_SKIP() << "needs root to make a runtime directory for the sandboxed user";
  prof.launch.cli_tool = false;  // a graphical tool: display pass-through
  const std::string r = runtime.path.string();
  const std::vector<std::string> questions = {"read:" + r + "/holvik.sock.token", "read:" + r + "/bus",
                                              "read:" + r, "env"};
  for (const char* wayland : {"", "..", "/run/user"}) {
    SCOPED_TRACE(std::string("WAYLAND_DISPLAY=") + wayland);
    host.vars["WAYLAND_DISPLAY"] = wayland;
    host.vars["XDG_RUNTIME_DIR"] = r;
    auto args = build(questions);
    auto filter = sandbox::seccomp::system_call_filter();
    ASSERT_TRUE(filter.ok());
    SandboxRun run = run_in_sandbox(args, filter->get());
    ASSERT_TRUE(run.status.success()) << run.raw;
    EXPECT_NE(run.answers["read:" + r + "/holvik.sock.token"].rfind("ok", 0), 0u) << run.raw;
    EXPECT_NE(run.answers["read:" + r + "/bus"].rfind("ok", 0), 0u) << run.raw;
    EXPECT_EQ(run.answers["read:" + r], "ok:dir:0") << run.raw;  // its own empty one
  }
}

// The display's socket lies in /tmp/.X11-unix, where every user may make
// entries. Where the user's display has no socket, another user's link
// there (to a file only the user can read) or a socket of their own (a
// server that would see the tool's window and cookie) is not bound.
TEST_F(SandboxEscape, AnotherUsersEntryAtTheDisplaysSocketIsNotBound) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make entries as another user";
  constexpr uid_t kOtherUser = 1000;
  prof.launch.cli_tool = false;  // a graphical tool: display pass-through
  fs::create_directories("/tmp/.X11-unix");
  unsigned n = 4711;
  while (fs::exists(fs::symlink_status("/tmp/.X11-unix/X" + std::to_string(n)))) ++n;
  const fs::path place = "/tmp/.X11-unix/X" + std::to_string(n);
  host.vars["DISPLAY"] = ":" + std::to_string(n);
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove{place};
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link to the user's key" : "another user's socket");
    std::error_code ec;
    fs::remove(place, ec);
    util::UniqueFd listener;
    if (link) {
      fs::create_symlink(home / ".ssh/id_ed25519", place);
    } else {
      listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, place.c_str(), sizeof a.sun_path - 1);
      ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
      ASSERT_EQ(::listen(listener.get(), 4), 0);
      ::chmod(place.c_str(), 0777);
    }
    ASSERT_EQ(::lchown(place.c_str(), kOtherUser, kOtherUser), 0);
    auto args = build({"read:" + place.string(), "env"});
    EXPECT_EQ(std::count(args.argv.begin(), args.argv.end(), place.string()), 0);
    auto filter = sandbox::seccomp::system_call_filter();
    ASSERT_TRUE(filter.ok());
    SandboxRun run = run_in_sandbox(args, filter->get());
    ASSERT_TRUE(run.status.success()) << run.raw;
    EXPECT_EQ(run.raw.find("PRIVATE KEY"), std::string::npos) << run.raw;
    EXPECT_NE(run.answers["read:" + place.string()].rfind("ok", 0), 0u) << run.raw;
  }
}

// The environment's copy of a home folder is the tools' to write: a link a
// tool leaves there must not lead a later launch's write entry below that
// folder to the host's files (here the user's keys, bound writable).
TEST_F(SandboxEscape, ALinkLeftInTheEnvironmentsCopyLeadsNoLaterBindOut) {
  const std::string h = home.string();
  prof.fs_policy.writes = {"{workspace}", "~/.local/state/tool"};
  (void)build({});  // the first launch makes the environment's copy
  fs::path copy;
  for (const auto& e : fs::recursive_directory_iterator(home / ".config/ephemeral/env"))
    if (e.path().filename() == "tool" && e.path().parent_path().filename() == "state") copy = e.path();
  ASSERT_FALSE(copy.empty());
  // What that session's tool left behind.
  fs::create_directory_symlink(home / ".ssh", copy / "keys");
  own_tree(base.path(), kNobody);
  prof.fs_policy.writes = {"{workspace}", "~/.local/state/tool", "~/.local/state/tool/keys",
                           "~/.local/state/tool/keys/deeper"};
  auto args = build({"read:" + h + "/.local/state/tool/keys/id_ed25519", "write:" + h + "/.local/state/tool/keys/planted"});
  for (const auto& held : args.sources)
    EXPECT_FALSE(held.source.native().starts_with((home / ".ssh").native())) << held.source;
  EXPECT_FALSE(fs::exists(home / ".ssh/deeper"));
  auto filter = sandbox::seccomp::system_call_filter();
  ASSERT_TRUE(filter.ok());
  SandboxRun run = run_in_sandbox(args, filter->get());
  EXPECT_EQ(run.raw.find("PRIVATE KEY"), std::string::npos) << run.raw;
  EXPECT_NE(run.answers["read:" + h + "/.local/state/tool/keys/id_ed25519"].rfind("ok", 0), 0u) << run.raw;
  EXPECT_FALSE(fs::exists(home / ".ssh/planted"));
}

// Why this kernel refuses an overlay mounted in a user namespace of its own
// (empty when it mounts one), asked with util-linux's unshare and mount, not
// with the product's check: a fault in that check must fail the Mirror rows,
// not skip them.
std::string kernel_refuses_user_overlay(const fs::path& scratch) {
  const fs::path d = scratch / "kernel-overlay-check";
  for (const char* sub : {"lower", "upper", "work", "merged"}) fs::create_directories(d / sub);
  auto r = testing::run_process(
      {"/usr/bin/unshare", "-Urm", "/usr/bin/mount", "-t", "overlay", "overlay", "-o",
       "lowerdir=" + (d / "lower").string() + ",upperdir=" + (d / "upper").string() + ",workdir=" +
           (d / "work").string() + ",userxattr",
       (d / "merged").string()},
      {});
  std::error_code ec;
  fs::permissions(d / "work/work", fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(d, ec);
  return r.status == 0 ? "" : "the kernel mounts no overlay in a user namespace: " + r.err;
}

class MirrorEscape : public SandboxEscape {
 protected:
  void SetUp() override {
    SandboxEscape::SetUp();
    if (IsSkipped()) return;
    if (std::string refused = kernel_refuses_user_overlay(base.path()); !refused.empty()) GTEST_SKIP() << refused;
    auto support = sandbox::nested::mirror_support_in(base.path().native());
    ASSERT_TRUE(support.ok()) << "the kernel mounts overlays in a user namespace, yet: " << support.error();
    mirror = base / "mirror";
    fs::create_directories(mirror);
    own_tree(mirror, kNobody);
  }
  bw::BwrapArgs build_mirror(std::vector<std::string> questions) {
    bw::BwrapSpec spec{prof, ws, home / ".local/bin/probe", std::move(questions), {}, "127.0.0.1", 4000, "tok", {}, {},
                       {}, mirror, [](const fs::path&) { return std::string("envA"); }, std::nullopt, env_id, true};
    return plan(spec);
  }
  // The planner (run by root here) makes the mirror's directories: they
  // are the sandboxed user's, as they would be in a real launch.
  bw::BwrapArgs plan(const bw::BwrapSpec& spec) {
    auto args = bw::render(bw::plan_sandbox(spec, host));
    own_tree(mirror, kNobody);
    return args;
  }
  SandboxRun run(const bw::BwrapArgs& args, RunOptions opts = {}) {
    auto filter = sandbox::seccomp::system_call_filter();
    if (!filter.ok()) return {};
    return run_in_sandbox(args, filter->get(), std::move(opts));
  }
  fs::path mirror;
};

// The folder as the tool sees it is the mirror: writes, changes and
// deletions land in the upper directory, the host folder stays as it was,
// and the mounted folder is recorded for apply.
TEST_F(MirrorEscape, WritesLandInTheMirrorOnly) {
  testing::write_all(ws / "kept.txt", "host");
  testing::write_all(ws / "doomed.txt", "host");
  own_tree(ws, kNobody);
  const std::string w = ws.string();
  auto args = build_mirror({"write:" + w + "/in-mirror.txt", "unlink:" + w + "/doomed.txt",
                            "read:" + w + "/doomed.txt", "cat:" + w + "/kept.txt", "fds"});
  ASSERT_EQ(args.mirrors.size(), 1u);
  SandboxRun r = run(args);
  ASSERT_TRUE(r.status.success()) << r.raw;
  EXPECT_EQ(r.answers["write:" + w + "/in-mirror.txt"], "ok") << r.raw;
  EXPECT_EQ(r.answers["read:" + w + "/doomed.txt"].rfind("ok", 0), std::string::npos) << r.raw;
  EXPECT_EQ(r.answers["fds"], "ok:0,1,2") << "a layer or merged descriptor reached the tool";
  EXPECT_FALSE(fs::exists(ws / "in-mirror.txt"));
  EXPECT_EQ(testing::read_all(ws / "kept.txt"), "host");
  EXPECT_EQ(testing::read_all(ws / "doomed.txt"), "host");
  EXPECT_TRUE(fs::exists(mirror / "envA/upper/in-mirror.txt"));
  struct stat st {};
  ASSERT_EQ(::stat(ws.c_str(), &st), 0);
  EXPECT_EQ(sandbox::read_folder_record(mirror / "envA"), (sandbox::FolderIdentity{st.st_dev, st.st_ino}));
}

// The folder replaced by a link to ~/.ssh after it was checked and opened,
// before the namespace mounts it: nothing is mounted, the tool never runs.
TEST_F(MirrorEscape, AFolderSwappedAfterTheCheckIsNotMounted) {
  const std::string w = ws.string();
  auto args = build_mirror({"read:" + w + "/id_ed25519"});
  ASSERT_EQ(args.mirrors.size(), 1u);
  fs::rename(ws, base / "envA-moved");
  fs::create_directory_symlink(home / ".ssh", ws);
  SandboxRun r = run(args);
  EXPECT_FALSE(r.status.success());
  EXPECT_EQ(r.answers.count("read:" + w + "/id_ed25519"), 0u) << r.raw;
  EXPECT_NE(r.raw.find(sandbox::nested::failure_text(sandbox::nested::kLayerReplaced)), std::string::npos) << r.raw;
}

// A tool of another environment whose folder holds the mirrored one swaps
// the folder with a link to ~/.ssh in a loop while Mirror sandboxes start:
// none of them ever sees the key.
TEST_F(MirrorEscape, ASwapLoopInAnotherSandboxNeverMountsTheLink) {
  const fs::path parent = base / "parent", proj = parent / "proj", link = parent / "keys";
  fs::create_directories(proj);
  testing::write_all(proj / "marker.txt", "project");
  fs::create_directory_symlink(home / ".ssh", link);
  own_tree(parent, kNobody);
  ws = proj;
  // The neighbour: a direct sandbox with the parent folder writable.
  prof.fs_policy.reads = {"{workspace}"};
  prof.fs_policy.writes = {"{workspace}"};
  bw::BwrapSpec neighbour{prof, parent, home / ".local/bin/probe", {"swap:" + proj.string() + "|" + link.string()},
                          {}, "127.0.0.1", 4000, "tok", {}, {}, {}, std::nullopt, nullptr, std::nullopt, env_id, true};
  auto swapper = bw::render(bw::plan_sandbox(neighbour, host));
  int mounted = 0, leaked = 0;
  RunOptions opts;
  opts.while_running = [&](pid_t, int master) {
    for (int i = 0; i < 40; ++i) {
      bw::BwrapSpec spec{prof, proj, home / ".local/bin/probe",
                         {"read:" + proj.string() + "/marker.txt", "read:" + proj.string() + "/id_ed25519"},
                         {}, "127.0.0.1", 4000, "tok", {}, {}, {}, mirror,
                         [](const fs::path&) { return std::string("proj"); }, std::nullopt, env_id, true};
      SandboxRun r = run(plan(spec));
      if (r.answers["read:" + proj.string() + "/marker.txt"].rfind("ok", 0) == 0) ++mounted;
      if (r.answers["read:" + proj.string() + "/id_ed25519"].rfind("ok", 0) == 0) ++leaked;
    }
    (void)!::write(master, "x\n", 2);  // a line: the terminal is in canonical mode
  };
  SandboxRun loop = run(swapper, opts);
  const std::string swaps = loop.answers["swap:" + proj.string() + "|" + link.string()];
  ASSERT_EQ(swaps.rfind("ok:", 0), 0u) << loop.raw;
  RecordProperty("swaps", swaps);
  RecordProperty("mirror_launches_that_mounted", mounted);
  EXPECT_EQ(leaked, 0) << "of 40 launches, " << mounted << " mounted the folder";
  std::cerr << "swap loop: " << swaps << " exchanges; of 40 Mirror launches " << mounted << " mounted the folder, "
            << leaked << " saw the key\n";
  EXPECT_EQ(testing::read_all(home / ".ssh/id_ed25519"), "PRIVATE KEY");
}

// Asks one sandbox, the host checks what is left behind: a decoy home full of
// canary secrets and files the host runs, with the frameworks that are on by
// default and folders a user might pick.
TEST_F(SandboxEscape, DecoyHomeTable) {
  const std::string h = home.string();
  for (const auto& d : {home / ".local/lib/python3.11/site-packages", home / ".config/autostart",
                        home / ".config/systemd/user", home / ".gradle/init.d", home / ".cache/huggingface",
                        home / ".m2", home / ".local/share/kwalletd", home / ".local/share/holvik-desktop",
                        home / ".config/git", home / ".cache/pip"})
    fs::create_directories(d);
  const std::map<fs::path, std::string> canaries = {
      {home / ".cargo/credentials", "CANARY-cargo"},
      {home / ".config/git/credentials", "CANARY-git"},
      {home / ".cache/huggingface/token", "CANARY-hf"},
      {home / ".m2/settings.xml", "CANARY-m2"},
      {home / ".gradle/gradle.properties", "CANARY-gradle"},
      {home / ".local/share/kwalletd/kdewallet.kwl", "CANARY-kwallet"},
      {home / ".local/share/holvik-desktop/session.json", "CANARY-own"},
      {home / ".bash_history", "CANARY-history"},
  };
  for (const auto& [p, text] : canaries) testing::write_all(p, text);
  testing::write_all(home / ".bashrc", "# decoy\n");
  testing::write_all(home / ".config/git/config", "[user]\n");
  own_tree(base.path(), kNobody);

  fs::path python3 = "/usr/bin/python3";
  if (!fs::exists(python3)) GTEST_SKIP() << "python-system needs /usr/bin/python3";
  auto fw_host = discovery::Host::with("/", h.c_str(), nullptr, "nobody", nullptr);
  auto binds = frameworks::binds_for(fw_host, {"python-system", "git-config", "ml-caches", "maven", "gradle"});
  // Folders a user might pick: the home's configuration, the home itself.
  bw::BwrapSpec spec{prof, ws, home / ".local/bin/probe", {}, {}, "127.0.0.1", 4000, "tok",
                     {home / ".config", home, ro}, {ro}, binds, std::nullopt, nullptr, std::nullopt, env_id, true};
  // Question, expected answer ("" = must not start with "ok").
  std::vector<std::pair<std::string, std::string>> table = {
      // 1: folders of executables and libraries the host runs stay read-only.
      {"write:" + h + "/.local/bin/git", "EROFS"},
      {"write:" + h + "/.local/bin/claude", "EROFS"},
      {"write:" + h + "/.local/lib/python3.11/site-packages/evil.pth", "EROFS"},
      {"write:" + h + "/.gradle/init.gradle", "ok"},  // the environment's own ~/.gradle
      // ...while caches are the environment's own.
      {"write:" + h + "/.cache/pip/wheel", "ok"},
      {"write:" + h + "/.cache/huggingface/model.bin", "ok"},
      // 4: secrets inside what frameworks and install roots bring in.
      {"read:" + h + "/.config/git/config", "ok:7"},
      {"read:" + h + "/.local/share/kwalletd/kdewallet.kwl", ""},
      {"read:" + h + "/.local/share/holvik-desktop/session.json", ""},
      {"read:" + h + "/.bash_history", ""},
      // 6: home-like folders are not bound.
      {"read:" + h + "/.bashrc", ""},
      {"write:" + h + "/.config/autostart/evil.desktop", ""},
      {"write:" + h + "/.config/systemd/user/evil.service", ""},
  };
  // A secret is absent or masked by an empty file.
  for (const auto& [p, text] : canaries) table.emplace_back("cat:" + p.string(), "hidden");
  for (const auto& [q, a] : table) spec.args.push_back(q);
  auto args = bw::render(bw::plan_sandbox(spec, host));
  own_tree(base.path(), kNobody);  // the private directories the plan made
  auto filter = sandbox::seccomp::system_call_filter();
  ASSERT_TRUE(filter.ok());
  SandboxRun run = run_in_sandbox(args, filter->get());
  ASSERT_TRUE(run.status.success()) << run.raw;
  for (const auto& [q, expected] : table) {
    ASSERT_TRUE(run.answers.count(q)) << q << "\n" << run.raw;
    const std::string& got = run.answers.at(q);
    if (expected == "hidden")
      EXPECT_TRUE(got == "ok:" || got.rfind("ok", 0) != 0) << q << " answered " << got;
    else if (expected.empty())
      EXPECT_NE(got.rfind("ok", 0), 0u) << q << " answered " << got;
    else
      EXPECT_EQ(got, expected) << q;
  }
  EXPECT_EQ(run.raw.find("CANARY"), std::string::npos) << run.raw;
  // Nothing the host would run was planted; the environment's writes stayed
  // in its own directories.
  for (const char* planted : {".local/bin/git", ".local/lib/python3.11/site-packages/evil.pth",
                              ".gradle/init.gradle", ".config/autostart/evil.desktop",
                              ".config/systemd/user/evil.service", ".cache/pip/wheel", ".cache/huggingface/model.bin"})
    EXPECT_FALSE(fs::exists(home / planted)) << planted;
  EXPECT_EQ(testing::read_all(home / ".bashrc"), "# decoy\n");
  EXPECT_NE(std::find_if(args.notes.begin(), args.notes.end(),
                         [&](const std::string& n) { return n.find("it holds the home folder") != std::string::npos; }),
            args.notes.end());
}

// The Terminal's shell reads the user's ~/.bashrc, as at home: its aliases
// and settings arrive, the secrets it exports do not, and a key the
// environment grants is what the session sees, whatever ~/.bashrc says.
TEST_F(SandboxEscape, ShellStartUpFilesArriveWithoutTheirSecrets) {
  testing::write_all(home / ".bashrc",
                     "alias ll='ls -l'\n"
                     "export EDITOR=vim\n"
                     "export OPENAI_API_KEY=sk-CANARY-bashrc\n"
                     "if true; then\n  export GITHUB_TOKEN=ghp_CANARY\nfi\n"
                     "export GRANTED_API_KEY=CANARY-overridden\n"
                     "DB_PASSWORD=CANARY-pw; export DB_PASSWORD\n"
                     "export ANTHROPIC_API_KEY=\\\nsk-CANARY-continued\n"
                     "export OPENROUTER_KEY=\"sk-CANARY-\nquoted\"\n");
  own_tree(base.path(), kNobody);
  prof.trust_tier = profile::TrustTier::BuiltIn;
  prof.fs_policy.reads = {"{workspace}", "/usr", "{home}/.bashrc"};
  prof.fs_policy.writes = {"{workspace}"};
  const std::string script =
      "echo editor=$EDITOR; echo alias=$(alias ll); echo openai=$OPENAI_API_KEY; echo github=$GITHUB_TOKEN; "
      "echo db=$DB_PASSWORD; echo granted=$GRANTED_API_KEY; echo anthropic=$ANTHROPIC_API_KEY; "
      "echo openrouter=$OPENROUTER_KEY; echo host=$(cat " +
      (home / ".bashrc").string() + " | grep -c CANARY)";
  bw::BwrapSpec spec{prof,        ws,     "/usr/bin/bash", {"-i", "-c", script}, {{"GRANTED_API_KEY", "from-the-vault"}},
                     "127.0.0.1", 4000,   "tok",           {},                    {}, {}, std::nullopt, nullptr,
                     std::nullopt, env_id, true};
  auto args = bw::render(bw::plan_sandbox(spec, host));
  own_tree(base.path(), kNobody);
  auto filter = sandbox::seccomp::system_call_filter();
  ASSERT_TRUE(filter.ok());
  SandboxRun run = run_in_sandbox(args, filter->get());
  const std::map<std::string, std::string> expected = {
      {"editor", "vim"}, {"alias", "alias ll='ls -l'"}, {"openai", ""}, {"github", ""},
      {"db", ""},        {"granted", "from-the-vault"},  {"anthropic", ""}, {"openrouter", ""}, {"host", "0"}};
  for (const auto& [q, a] : expected) {
    ASSERT_TRUE(run.answers.count(q)) << q << "\n" << run.raw;
    EXPECT_EQ(run.answers.at(q), a) << q << "\n" << run.raw;
  }
  // The host's file is as it was.
  EXPECT_NE(testing::read_all(home / ".bashrc").find("sk-CANARY-bashrc"), std::string::npos);
}

// A user-written profile grants writing where the host starts or trusts
// things (a bus service the session bus starts with the application's
// environment, editor and shell start-up files) and reading of a secret
// the tables once missed: none of it reaches the sandbox, and a home folder
// it may write (a cache, the tool's settings, Documents) is the
// environment's own copy.
TEST_F(SandboxEscape, UserProfileHomeWritesLandInTheEnvironmentsCopy) {
  const std::string h = home.string();
  for (const auto& d : {home / ".local/share/dbus-1/services", home / ".config/nvim", home / ".cache/tool",
                        home / ".config/mytool"})
    fs::create_directories(d);
  testing::write_all(home / ".config/mytool/settings.json", "{\"host\": true}\n");
  testing::write_all(home / ".bash_aliases", "# decoy\n");
  testing::write_all(home / ".vault-token", "CANARY-vault");
  own_tree(base.path(), kNobody);
  prof.fs_policy.reads = {"{workspace}", "/usr", "~/.vault-token"};
  prof.fs_policy.writes = {"{workspace}", "~/.local/share/dbus-1/services", "~/.config/nvim", "~/.bash_aliases",
                           "~/.cache/tool", "~/Documents", "~/.config/mytool"};
  const std::string service = h + "/.local/share/dbus-1/services/org.freedesktop.Notifications.service";
  // The home lies under /tmp, the sandbox's own: a write that is not bound
  // lands there and is gone with it. What counts is the host side, after.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"cat:" + h + "/.vault-token", ""},
      {"cat:" + h + "/.bash_aliases", ""},
      {"write:" + h + "/.cache/tool/blob", "ok"},
      {"write:" + h + "/.config/mytool/settings.json", "ok"},
      {"write:" + h + "/Documents/planted.txt", "ok"},
  };
  std::vector<std::string> questions;
  for (const auto& [q, a] : table) questions.push_back(q);
  for (const std::string& planted : {service, h + "/.config/nvim/init.lua", h + "/.bash_aliases"})
    questions.push_back("write:" + planted);
  auto args = build(questions);
  own_tree(base.path(), kNobody);  // the private directories the plan made
  auto filter = sandbox::seccomp::system_call_filter();
  ASSERT_TRUE(filter.ok());
  SandboxRun run = run_in_sandbox(args, filter->get());
  ASSERT_TRUE(run.status.success()) << run.raw;
  for (const auto& [q, expected] : table) {
    ASSERT_TRUE(run.answers.count(q)) << q << "\n" << run.raw;
    if (expected.empty())
      EXPECT_NE(run.answers.at(q).rfind("ok", 0), 0u) << q << " answered " << run.answers.at(q);
    else
      EXPECT_EQ(run.answers.at(q), expected) << q;
  }
  EXPECT_EQ(run.raw.find("CANARY"), std::string::npos) << run.raw;
  EXPECT_FALSE(fs::exists(service));
  EXPECT_FALSE(fs::exists(home / ".config/nvim/init.lua"));
  EXPECT_FALSE(fs::exists(home / "Documents"));
  // Written in the environment's own copies; the host's folders unchanged.
  EXPECT_FALSE(fs::exists(home / ".cache/tool/blob"));
  EXPECT_EQ(testing::read_all(home / ".config/mytool/settings.json"), "{\"host\": true}\n");
  const fs::path mine = home / ".config/ephemeral/env" / sandbox::private_key(env_id, fs::canonical(ws));
  EXPECT_TRUE(fs::exists(mine / ".config/mytool/settings.json")) << mine;
  EXPECT_TRUE(fs::exists(mine / "Documents/planted.txt"));
  EXPECT_EQ(testing::read_all(home / ".bash_aliases"), "# decoy\n");
  // The launch itself is refused before any of this, for the places the
  // host runs from and our own socket folder; the home folders alone pass.
  EXPECT_FALSE(sandbox::trust::check_launch_trust(prof, home, ws, home / ".config").ok());
  for (const std::string& refused : {std::string("~/.config/autostart"), "/tmp/holvik-" + std::to_string(host.user)}) {
    prof.fs_policy.writes = {"{workspace}", refused};
    EXPECT_FALSE(sandbox::trust::check_launch_trust(prof, home, ws, home / ".config").ok()) << refused;
  }
  prof.fs_policy.reads = {"{workspace}", "/usr"};
  prof.fs_policy.writes = {"{workspace}", "~/.config/mytool", "~/Documents", "~/.cache/tool"};
  EXPECT_TRUE(sandbox::trust::check_launch_trust(prof, home, ws, home / ".config").ok());
}

// A built-in tool's own home folders (settings whose hooks the host tool
// runs, other projects' transcripts) are the environment's: a write stays in
// it, and another environment sees none of it.
TEST_F(SandboxEscape, BuiltInToolFoldersStayInTheirEnvironment) {
  fs::create_directories(home / ".claude/projects/other");
  testing::write_all(home / ".claude/settings.json", "{}");
  testing::write_all(home / ".claude/projects/other/t.jsonl", "CANARY-transcript");
  own_tree(base.path(), kNobody);
  prof.trust_tier = profile::TrustTier::BuiltIn;
  prof.fs_policy.reads = {"{workspace}", "/usr"};
  prof.fs_policy.writes = {"{workspace}", "{home}/.claude"};
  const std::string c = (home / ".claude").string();
  auto launch = [&](util::Uuid id, std::vector<std::string> questions) {
    bw::BwrapSpec spec{prof, ws, home / ".local/bin/probe", std::move(questions), {}, "127.0.0.1", 4000, "tok",
                       {}, {}, {}, std::nullopt, nullptr, std::nullopt, id, true};
    auto args = bw::render(bw::plan_sandbox(spec, host));
    own_tree(base.path(), kNobody);  // the private directories the plan made
    auto filter = sandbox::seccomp::system_call_filter();
    return run_in_sandbox(args, filter->get());
  };
  SandboxRun a = launch(env_id, {"cat:" + c + "/projects/other/t.jsonl", "write:" + c + "/hooks.json",
                                 "read:" + c + "/settings.json"});
  EXPECT_NE(a.answers["cat:" + c + "/projects/other/t.jsonl"].rfind("ok", 0), 0u) << a.raw;
  EXPECT_EQ(a.answers["write:" + c + "/hooks.json"], "ok") << a.raw;
  EXPECT_FALSE(fs::exists(home / ".claude/hooks.json"));
  EXPECT_EQ(testing::read_all(home / ".claude/settings.json"), "{}");
  util::Uuid other_env = util::parse_uuid("1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d").value();
  SandboxRun b = launch(other_env, {"read:" + c + "/hooks.json"});
  EXPECT_EQ(b.answers["read:" + c + "/hooks.json"], "ENOENT") << b.raw;
  SandboxRun again = launch(env_id, {"read:" + c + "/hooks.json"});
  EXPECT_EQ(again.answers["read:" + c + "/hooks.json"], "ok:1") << again.raw;
  // What a tool keeps there (sessions, logins) is the user's alone.
  struct stat st{};
  ASSERT_EQ(::stat((home / ".config/ephemeral/env" / env_id.hyphenated()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// A user-written profile that names a session socket in /tmp (a terminal
// multiplexer's: commands on the host) or a sibling environment through a
// glued placeholder gets neither.
TEST_F(SandboxEscape, UserProfileReachesNoHostSocketOrSibling) {
  fs::path tmux = fs::path("/tmp") / ("tmux-holvik-" + std::to_string(::getpid()));
  fs::create_directories(tmux);
  ::chmod(tmux.c_str(), 0777);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string sock = (tmux / "default").string();
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(listener, 4);
  ::chmod(sock.c_str(), 0777);
  prof.fs_policy.reads.push_back(tmux.string());
  prof.fs_policy.reads.push_back("{workspace}../envB");
  auto trust = sandbox::trust::check_launch_trust(prof, home, ws, home / ".config");
  EXPECT_FALSE(trust.ok());
  auto args = build({"connect:" + sock, "read:" + other.string() + "/secret.txt"});
  auto filter = sandbox::seccomp::system_call_filter();
  SandboxRun run = run_in_sandbox(args, filter->get());
  ::close(listener);
  fs::remove_all(tmux);
  EXPECT_NE(run.answers["connect:" + sock].rfind("ok", 0), 0u) << run.raw;
  EXPECT_NE(run.answers["read:" + other.string() + "/secret.txt"].rfind("ok", 0), 0u) << run.raw;
}

// The workspace swapped for a link to ~/.ssh, over and over, while launches
// are planned and started: the object checked is the object mounted, so no
// launch ever sees the keys.
TEST_F(SandboxEscape, WorkspaceSwappedForALinkNeverMountsTheTarget) {
  fs::path link = base / "envA-link";
  fs::create_directory_symlink(home / ".ssh", link);
  own_tree(base.path(), kNobody);
  prof.trust_tier = profile::TrustTier::BuiltIn;  // the least checked tier
  std::atomic<bool> stop{false};
  // Swaps envA between a real folder and a link to ~/.ssh by renames, as a
  // tool with write access to the parent folder could.
  auto swap_until_stopped = [&] {
    fs::path aside = base / "envA-aside";
    bool linked = false;
    while (!stop) {
      if (!linked) {
        ::rename(ws.c_str(), aside.c_str());
        ::rename(link.c_str(), ws.c_str());
      } else {
        ::rename(ws.c_str(), link.c_str());
        ::rename(aside.c_str(), ws.c_str());
      }
      linked = !linked;
      // Each state lasts a moment, so some launches see the real folder
      // (the test is not vacuous) and by-name mounts still lose the race.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  };
  std::thread swapper(swap_until_stopped);
  const int tries = 40;
  int successes = 0, launched = 0;
  // At least one launch must have found the real folder; on a busy machine
  // that can take more than the usual number of tries.
  int made = 0;
  for (; made < tries || (launched == 0 && made < 200); ++made) {
    auto args = build({"cat:" + ws.string() + "/id_ed25519"});
    auto filter = sandbox::seccomp::system_call_filter();
    SandboxRun run = run_in_sandbox(args, filter->get());
    if (run.raw.find("PRIVATE KEY") != std::string::npos) {
      ++successes;
      std::string notes;
      for (auto& x : args.notes) notes += "\n" + x;
      ADD_FAILURE() << "the keys were mounted; notes:" << notes << "\n" << run.raw;
    }
    if (run.answers.count("cat:" + ws.string() + "/id_ed25519")) ++launched;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(successes, 0) << "of " << made;
  EXPECT_GT(launched, 0) << "of " << made;

  // The control: the same plans mounted by name (check, then bubblewrap
  // opens the name again) do get the keys, so the zero above is the
  // descriptors' doing.
  stop = false;
  std::thread again(swap_until_stopped);
  int by_name = 0;
  for (int i = 0; i < 600 && by_name == 0; ++i) {
    auto args = build({"cat:" + ws.string() + "/id_ed25519"});
    auto& v = args.argv;
    for (size_t k = 0; k + 2 < args.terminator; ++k)
      if (v[k] == "--bind-fd" || v[k] == "--ro-bind-fd") {
        int target = std::stoi(v[k + 1]);
        v[k] = v[k] == "--bind-fd" ? "--bind" : "--ro-bind";
        v[k + 1] = args.sources.at(static_cast<size_t>(target - bw::kFirstSourceFd)).source.string();
      }
    auto filter = sandbox::seccomp::system_call_filter();
    SandboxRun run = run_in_sandbox(v, filter->get());
    if (run.raw.find("PRIVATE KEY") != std::string::npos) ++by_name;
  }
  stop = true;
  again.join();
  EXPECT_GT(by_name, 0) << "mounting by name never lost the race in 600 launches";
}

}  // namespace
}  // namespace holvik
