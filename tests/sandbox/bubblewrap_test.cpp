// The bubblewrap command line, built against an in-memory host: one golden
// vector, then a table of launches, each checked for what it must and must
// not put in the vector.
#include "sandbox/bubblewrap.hpp"
#include "sandbox/xauth_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "launcher/prepare.hpp"
#include "profile/builtin.hpp"
#include "sandbox/path_ops.hpp"
#include "sandbox/policy_paths.hpp"
#include "sandbox/private_key.hpp"
#include "sandbox/fake_host.hpp"
#include "sandbox/machine_id.hpp"
#include "support/temp_dir.hpp"

namespace holvik {
namespace {

namespace fs = std::filesystem;
using sandbox::bubblewrap::BwrapArgs;
using sandbox::bubblewrap::BwrapSpec;
using Strings = std::vector<std::string>;

struct Fixture {
  profile::Profile profile;
  testing::FakeHost host;
  fs::path workspace = "/home/u/proj";
  fs::path binary = "/usr/bin/tool";
  Strings args{"--flag"};
  std::map<std::string, std::string> secret_env{{"API_KEY", "s3cret"}};
  std::optional<uint16_t> proxy_port = 4000;
  std::optional<std::string> proxy_token = "tok";
  std::vector<fs::path> extra_folders, readonly_folders;
  std::vector<frameworks::FrameworkBind> framework_binds;
  std::optional<fs::path> overlay_root;
  std::optional<sandbox::bubblewrap::BusFolder> dbus_proxy_folder;
  std::optional<util::Uuid> environment_id;
  bool unshare_net = false;

  Fixture() {
    profile.id = "tool";
    profile.trust_tier = profile::TrustTier::BuiltIn;
    profile.launch.cli_tool = true;
    profile.launch.env.inject_proxy = true;
    profile.fs_policy.network = true;
    profile.fs_policy.reads = {"{workspace}", "/usr"};
    profile.fs_policy.writes = {"{workspace}"};
    host.file("/usr/bin/tool").dir("/lib").file("/etc/passwd").dir("/home/u/proj");
    host.var("HOME", "/home/u").var("USER", "u").var("TERM", "xterm");
  }

  // The vector as rendered, and the plan's opened sources in target order.
  Strings raw;
  std::vector<std::string> sources;
  std::vector<sandbox::bubblewrap::HeldSource> held_sources;

  // The vector with every bind by descriptor written as the bind by name
  // of the object that was opened ("--ro-bind-fd 20 /usr" becomes
  // "--ro-bind /usr /usr"), so that cases read as what is mounted where.
  BwrapArgs build() {
    BwrapSpec spec{profile,        workspace,        binary,           args,
                   secret_env,     "127.0.0.1",      proxy_port,       proxy_token,
                   extra_folders,  readonly_folders, framework_binds,  overlay_root,
                   [](const fs::path& f) { return f.filename().string() + "-slug"; },
                   dbus_proxy_folder, environment_id, unshare_net};
    auto plan = sandbox::bubblewrap::plan_sandbox(spec, host);
    BwrapArgs a = sandbox::bubblewrap::render(plan);
    raw = a.argv;
    sources.clear();
    for (const auto& held : plan.sources) {
      EXPECT_EQ(held.target, sandbox::bubblewrap::kFirstSourceFd + static_cast<int>(sources.size()));
      sources.push_back(held.source.native());
    }
    held_sources = std::move(plan.sources);
    for (size_t i = 0; i + 2 < a.terminator; ++i) {
      const bool ro = a.argv[i] == "--ro-bind-fd";
      if (!ro && a.argv[i] != "--bind-fd") continue;
      // A Mirror folder's merged directory: "--mirror <lower> <mount point>".
      if (int number = std::stoi(a.argv[i + 1]); number >= sandbox::bubblewrap::kFirstMergedFd) {
        auto m = std::find_if(a.mirrors.begin(), a.mirrors.end(), [&](const auto& x) { return x.merged == number; });
        a.argv[i] = "--mirror";
        a.argv[i + 1] = m == a.mirrors.end() ? "?" : m->lower_path;
        continue;
      }
      size_t n = std::stoul(a.argv[i + 1]) - sandbox::bubblewrap::kFirstSourceFd;
      EXPECT_LT(n, sources.size());
      a.argv[i] = ro ? "--ro-bind" : "--bind";
      a.argv[i + 1] = n < sources.size() ? sources[n] : "?";
    }
    return a;
  }
};

long find_seq(const Strings& v, const Strings& seq) {
  auto it = std::search(v.begin(), v.end(), seq.begin(), seq.end());
  return it == v.end() ? -1 : static_cast<long>(it - v.begin());
}
bool has_seq(const Strings& v, const Strings& seq) { return find_seq(v, seq) >= 0; }
long count_of(const Strings& v, const std::string& s) { return std::count(v.begin(), v.end(), s); }
bool has_note(const BwrapArgs& a, const std::string& n) {
  return std::find(a.notes.begin(), a.notes.end(), n) != a.notes.end();
}
std::string joined(const Strings& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}
// The value the vector gives a variable (the last --setenv wins).
std::optional<std::string> env_value(const Strings& v, const std::string& name) {
  std::optional<std::string> out;
  for (size_t i = 0; i + 2 < v.size(); ++i)
    if (v[i] == "--setenv" && v[i + 1] == name) out = v[i + 2];
  return out;
}

TEST(Bubblewrap, GoldenCommandLineOfACommandLineTool) {
  Fixture f;
  BwrapArgs a = f.build();
  const Strings expected = {
      "bwrap", "--die-with-parent", "--unshare-all", "--share-net", "--unshare-user", "--disable-userns",
      "--cap-drop", "ALL", "--seccomp", "9", "--clearenv", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
      "--tmpfs", "/var/tmp", "--ro-bind", "/lib", "/lib", "--ro-bind", "/etc/passwd", "/etc/passwd",
      "--ro-bind", "/home/u/proj", "/home/u/proj", "--ro-bind", "/usr", "/usr",
      // The install root /usr lies under the read of /usr: not bound again.
      "--bind", "/home/u/proj", "/home/u/proj",
      "--setenv", "HOME", "/home/u", "--setenv", "PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "--setenv", "USER", "u", "--setenv", "LANG", "C.UTF-8", "--setenv", "TERM", "xterm",
      "--setenv", "API_KEY", "s3cret",
      "--setenv", "HTTPS_PROXY", "http://holvik:tok@127.0.0.1:4000", "--setenv", "HTTP_PROXY",
      "http://holvik:tok@127.0.0.1:4000", "--setenv", "NO_PROXY", "localhost,127.0.0.1",
      "--chdir", "/home/u/proj", "--", "/usr/bin/tool", "--flag"};
  EXPECT_EQ(a.argv, expected) << joined(a.argv);
  EXPECT_EQ(a.argv[a.terminator], "--");
  EXPECT_TRUE(a.notes.empty());
}

struct Case {
  const char* name;
  std::function<void(Fixture&)> setup;
  std::function<void(const BwrapArgs&, Fixture&)> check;
};

const Case kCases[] = {
    {"strict isolation gets no host network", [](Fixture& f) { f.unshare_net = true; },
     [](const BwrapArgs& a, Fixture&) { EXPECT_EQ(count_of(a.argv, "--share-net"), 0); }},
    {"a profile without network gets none", [](Fixture& f) { f.profile.fs_policy.network = false; },
     [](const BwrapArgs& a, Fixture&) { EXPECT_EQ(count_of(a.argv, "--share-net"), 0); }},
    {"missing system paths are skipped without a note", [](Fixture&) {},
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_FALSE(has_seq(a.argv, {"--ro-bind", "/lib64", "/lib64"}));
       EXPECT_TRUE(a.notes.empty());
     }},
    {"ui cli never gets the display block, whatever cli_tool says",
     [](Fixture& f) {
       f.profile.launch.cli_tool = false;
       f.profile.launch.ui = profile::ToolUi::Cli;
       f.host.dir("/tmp/.X11-unix").dir("/run/user/1000");
     },
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_FALSE(has_seq(a.argv, {"--tmpfs", "/run/user/1000"}));
       EXPECT_EQ(count_of(a.argv, "/tmp/.X11-unix"), 0);
     }},
    {"a graphical tool gets Wayland socket, lock, cursor memory, X11 and a private font cache",
     [](Fixture& f) {
       f.profile.launch.cli_tool = false;
       f.environment_id = util::parse_uuid("11111111-2222-4333-8444-555555555555").value();
       f.host.file("/tmp/.X11-unix/X0").file("/tmp/.X11-unix/X1").file("/run/user/1000/wayland-0");
       f.host.file("/run/user/1000/wayland-0.lock");
       f.host.file("/run/user/1000/other").file("/run/user/1000/wayland-0-cursor-shm-7").file("/run/user/1000/bus");
       f.host.var("WAYLAND_DISPLAY", "wayland-0").var("DISPLAY", ":0").var("XDG_SESSION_TYPE", "");
     },
     [](const BwrapArgs& a, Fixture&) {
       long tmpfs = find_seq(a.argv, {"--tmpfs", "/run/user/1000"});
       long sock = find_seq(a.argv, {"--bind", "/run/user/1000/wayland-0", "/run/user/1000/wayland-0"});
       long lock = find_seq(a.argv, {"--bind", "/run/user/1000/wayland-0.lock", "/run/user/1000/wayland-0.lock"});
       long shm = find_seq(a.argv, {"--bind", "/run/user/1000/wayland-0-cursor-shm-7",
                                    "/run/user/1000/wayland-0-cursor-shm-7"});
       EXPECT_TRUE(tmpfs >= 0 && tmpfs < sock && sock < lock && lock < shm) << joined(a.argv);
       EXPECT_EQ(count_of(a.argv, "/run/user/1000/bus"), 0);
       EXPECT_EQ(count_of(a.argv, "/run/user/1000/other"), 0);
       // The display's socket alone, not every X server's.
       EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", "/tmp/.X11-unix/X0", "/tmp/.X11-unix/X0"}));
       EXPECT_EQ(count_of(a.argv, "/tmp/.X11-unix/X1"), 0);
       EXPECT_TRUE(has_note(a, "x11: socket bound — sandboxed GUI clients can keylog/inject input across this X "
                               "server. Prefer Wayland."));
       EXPECT_TRUE(has_note(a, "dbus: user D-Bus left unbound (xdg-dbus-proxy not available) — install "
                               "xdg-dbus-proxy to enable filtered notifications + xdg-desktop-portal access"));
       EXPECT_TRUE(has_seq(a.argv, {"--setenv", "DISPLAY", ":0"}));
       EXPECT_FALSE(env_value(a.argv, "XDG_SESSION_TYPE"));  // empty: not passed
       // The host's shared font cache is never writable from inside.
       EXPECT_TRUE(has_seq(a.argv, {"--bind",
                                    "/home/u/.config/ephemeral/fontconfig/11111111-2222-4333-8444-555555555555",
                                    "/home/u/.cache/fontconfig"}));
       EXPECT_FALSE(has_seq(a.argv, {"--bind", "/home/u/.cache/fontconfig", "/home/u/.cache/fontconfig"}));
     }},
    {"the X display: by its path socket, renumbered where the shared network meets Landlock scopes, with its cookies",
     [](Fixture& f) {
       f.profile.launch.cli_tool = false;
       f.environment_id = util::parse_uuid("11111111-2222-4333-8444-555555555555").value();
       f.host.file("/tmp/.X11-unix/X0");
     },
     [](const BwrapArgs&, Fixture& f) {
       const auto entry = &testing::xauth_entry;
       const std::string wild_any = entry(0xFFFF, "", "", "cookie-0");
       const std::string table =
           "Num       RefCount Protocol Flags    Type St Inode Path\n"
           "0000000000000000: 00000002 00000000 00010000 0001 01 101 @/tmp/.X11-unix/X0\n"
           "0000000000000000: 00000002 00000000 00010000 0001 01 102 @/tmp/.X11-unix/X1\n"
           "0000000000000000: 00000002 00000000 00010000 0001 01 103 /tmp/.X11-unix/X2\n";
       f.host.file("/proc/net/unix", table).file("/proc/sys/kernel/hostname", "box\n");
       f.host.file("/home/u/.Xauthority", entry(256, "box", "0", "cookie-0") + entry(256, "other", "0", "cookie-x") +
                                              entry(256, "box", "7", "cookie-7"));
       struct Row {
         const char* display;
         bool unshare_net;
         int landlock;
         const char* inside;  // DISPLAY in the sandbox; nullptr: not set
         const char* bound;   // where the socket is mounted
       } rows[] = {
           {":0", false, 6, ":2", "/tmp/.X11-unix/X2"},        // X0 and X1 held: the first free number
           {"unix:0.1", false, 6, ":2.1", "/tmp/.X11-unix/X2"},
           {":0", true, 6, ":0", "/tmp/.X11-unix/X0"},         // a private network: the name is absent there
           {":0", false, 5, ":0", "/tmp/.X11-unix/X0"},        // no scopes: the abstract name is reachable
           {":5", false, 6, nullptr, nullptr},                 // no such socket
           {"otherhost:0", false, 6, "otherhost:0", nullptr},  // over TCP
       };
       for (const Row& r : rows) {
         SCOPED_TRACE(r.display);
         f.host.var("DISPLAY", r.display);
         f.unshare_net = r.unshare_net;
         f.host.landlock = r.landlock;
         BwrapArgs a = f.build();
         auto d = env_value(a.argv, "DISPLAY");
         EXPECT_EQ(d.value_or("(unset)"), r.inside ? r.inside : "(unset)") << joined(a.argv);
         if (r.bound) EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", "/tmp/.X11-unix/X0", r.bound})) << joined(a.argv);
         else EXPECT_EQ(count_of(a.argv, "/tmp/.X11-unix/X0"), 0);
         if (!r.bound) continue;
         // This host's cookie of display 0 alone, as a wildcard entry.
         const std::string copy = "/home/u/.config/ephemeral/xauthority/11111111-2222-4333-8444-555555555555";
         EXPECT_EQ(f.host.files[copy], wild_any);
         EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", copy, "/tmp/.holvik-Xauthority"}));
         EXPECT_EQ(env_value(a.argv, "XAUTHORITY").value_or(""), "/tmp/.holvik-Xauthority");
       }
       f.host.landlock = 6;
     }},
    {"a WAYLAND_DISPLAY that is not one socket name binds nothing of the runtime directory",
     [](Fixture& f) {
       f.profile.launch.cli_tool = false;
       f.host.file("/run/user/1000/bus").file("/run/user/1000/holvik.sock.token").file("/run/user/x");
     },
     [](const BwrapArgs&, Fixture& f) {
       for (const char* w : {"", ".", "..", "/run/user/1000/wayland-0", "../1000"}) {
         f.host.var("WAYLAND_DISPLAY", w);
         BwrapArgs a = f.build();
         for (size_t i = 0; i < a.argv.size(); ++i) {
           if (a.argv[i] != "--bind") continue;
           EXPECT_TRUE(a.argv[i + 2].rfind("/home/u", 0) == 0) << "WAYLAND_DISPLAY=" << w << ": " << a.argv[i + 2];
         }
       }
     }},
    {"missing and unresolvable reads are noted with the entry text",
     [](Fixture& f) {
       f.profile.fs_policy.reads = {"{home}/.bash_aliases", "relative/x", "{project_id}/x", "/opt/none"};
     },
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_EQ(a.notes, (Strings{"read: {home}/.bash_aliases", "read: relative/x (unresolved placeholder)",
                                   "read: {project_id}/x (unresolved placeholder)", "read: /opt/none"}));
     }},
    {"host /tmp and /var/tmp asked for stay private",
     [](Fixture& f) {
       f.host.dir("/tmp").dir("/var/tmp");
       f.profile.fs_policy.writes = {"{workspace}", "/tmp", "/var/tmp/", "/var/./tmp"};
       f.profile.fs_policy.reads = {"{workspace}", "/usr", "/tmp"};
     },
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_TRUE(has_seq(a.argv, {"--tmpfs", "/tmp", "--tmpfs", "/var/tmp"}));
       EXPECT_EQ(count_of(a.argv, "/tmp"), 1) << joined(a.argv);
       EXPECT_EQ(count_of(a.argv, "/var/tmp"), 1);
       EXPECT_TRUE(has_note(a, "write: /tmp (not bound: the sandbox keeps its own /tmp)"));
       EXPECT_TRUE(has_note(a, "write: /var/./tmp (not bound: the sandbox keeps its own /var/tmp)"));
       EXPECT_TRUE(has_note(a, "read: /tmp (not bound: the sandbox keeps its own /tmp)"));
     }},
    {"nothing may cover the sandbox's own mounts or reach host /proc and the runtime directory",
     [](Fixture& f) {
       f.host.dir("/run/user/1000").file("/run/user/1000/bus").dir("/proc/1").dir("/var/lib");
       f.host.file("/run/docker.sock").link("/var/run", "/run");
       f.profile.fs_policy.reads = {"/",   "/run",          "/run/user/1000/bus", "/proc/1",
                                    "/var", "/home/u/proj/../../..", "/var/run/docker.sock"};
       f.profile.fs_policy.writes = {};
     },
     [](const BwrapArgs& a, Fixture&) {
       for (const char* p : {"/", "/run", "/run/user/1000/bus", "/proc/1", "/var"})
         EXPECT_EQ(count_of(a.argv, p), 0) << p << ": " << joined(a.argv);
       EXPECT_TRUE(has_note(a, "read: / (not bound: it would expose the whole file system)"));
       EXPECT_TRUE(has_note(a, "read: /run (not bound: the sandbox keeps its own /run/user/1000)"));
       EXPECT_TRUE(has_note(a, "read: /run/user/1000/bus (not bound: host /run is not shared)"));
       EXPECT_TRUE(has_note(a, "read: /var/run/docker.sock (not bound: host /run is not shared)"));
       EXPECT_EQ(count_of(a.argv, "/run/docker.sock"), 0);
       EXPECT_TRUE(has_note(a, "read: /proc/1 (not bound: host /proc is not shared)"));
       EXPECT_TRUE(has_note(a, "read: /var (not bound: the sandbox keeps its own /var/tmp)"));
       EXPECT_TRUE(has_note(a, "read: /home/u/proj/../../.. (not bound: it would expose the whole file system)"));
     }},
    {"a user profile's entry is judged by where its links and .. lead, and binds that",
     [](Fixture& f) {
       f.profile.trust_tier = profile::TrustTier::UserAuthored;
       f.host.dir("/home/u/.ssh").link("/home/u/proj/keys", "../.ssh").dir("/home/u/proj/docs");
       f.host.link("/home/u/proj/docs-link", "docs");
       f.profile.fs_policy.reads = {"{workspace}/keys", "{workspace}/../.ssh", "/etc/", "{workspace}/docs-link"};
       f.profile.fs_policy.writes = {"{workspace}"};
     },
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_EQ(count_of(a.argv, "/home/u/.ssh"), 0) << joined(a.argv);
       EXPECT_EQ(count_of(a.argv, "/home/u/proj/keys"), 0);
       EXPECT_TRUE(has_note(a, "read: {workspace}/keys (not bound: sensitive location (Credentials))"));
       EXPECT_TRUE(has_note(a, "read: {workspace}/../.ssh (not bound: sensitive location (Credentials))"));
       EXPECT_TRUE(has_note(a, "read: /etc/ (not bound: sensitive location (BroadSystem))"));
       // The link's target is mounted where the profile expects it.
       EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", "/home/u/proj/docs", "/home/u/proj/docs-link"}));
     }},
    {"credential stores inside broader binds are masked after all binds",
     [](Fixture& f) {
       f.host.dir("/home/u/.cargo/bin").file("/home/u/.cargo/credentials.toml");
       f.host.file("/home/u/.local/bin/claude").dir("/home/u/.local/share/keyrings").dir("/home/u/.local/state/x");
       f.host.dir("/home/u/.local/state/holvik-desktop");
       f.host.file("/home/u/.cargo/credentials").file("/home/u/.config/git/credentials").file("/home/u/.config/git/config");
       f.framework_binds = {frameworks::FrameworkBind::ro("/home/u/.config/git")};
       f.binary = "/home/u/.local/bin/claude";
     },
     [](const BwrapArgs& a, Fixture& f) {
       EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", "/home/u/.cargo", "/home/u/.cargo"}));
       // Not ~/.local (secret stores, histories, other programs' tokens):
       // the executable's own folder.
       EXPECT_FALSE(has_seq(a.argv, {"--ro-bind", "/home/u/.local", "/home/u/.local"})) << joined(a.argv);
       EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", "/home/u/.local/bin", "/home/u/.local/bin"}));
       long last_bind = find_seq(a.argv, {"--ro-bind", "/home/u/.config/git", "/home/u/.config/git"});
       auto masked_at = [&](const std::string& at) {
         return find_seq(a.argv, {"--ro-bind", "/home/u/.config/ephemeral/empty", at});
       };
       EXPECT_GT(masked_at("/home/u/.cargo/credentials.toml"), last_bind) << joined(a.argv);
       EXPECT_GT(masked_at("/home/u/.cargo/credentials"), last_bind);
       EXPECT_GT(masked_at("/home/u/.config/git/credentials"), last_bind);
       EXPECT_EQ(count_of(a.argv, "/home/u/.local/share/keyrings"), 0);
       EXPECT_EQ(f.host.files.at("/home/u/.config/ephemeral/empty"), "");
     }},
    {"a toolchain folder reached through a link is masked where it is mounted",
     [](Fixture& f) {
       f.host.file("/data/cargo/credentials.toml").dir("/data/cargo/bin").link("/home/u/.cargo", "/data/cargo");
     },
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", "/home/u/.config/ephemeral/empty", "/home/u/.cargo/credentials.toml"}))
           << joined(a.argv);
     }},
    {"a toolchain folder that is a link to the home folder is not followed",
     [](Fixture& f) { f.host.link("/home/u/.rustup", "."); },
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_FALSE(has_seq(a.argv, {"--ro-bind", "/home/u", "/home/u/.rustup"})) << joined(a.argv);
       EXPECT_TRUE(has_note(a, "home folder: /home/u/.rustup (not bound: too broad (BroadHome))"));
     }},
    {"an install root that is the home folder or the root is replaced by the executable's folder",
     [](Fixture& f) {
       f.host.file("/home/u/bin/tool");
       f.binary = "/home/u/bin/tool";
     },
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_FALSE(has_seq(a.argv, {"--ro-bind", "/home/u", "/home/u"})) << joined(a.argv);
       EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", "/home/u/bin", "/home/u/bin"}));
       EXPECT_TRUE(has_note(a, "install root: /home/u (not bound: too broad (BroadHome); bound /home/u/bin instead)"));
     }},
    {"an executable in /bin never exposes /",
     [](Fixture& f) {
       f.host.link("/bin", "usr/bin").file("/usr/bin/sh");
       f.binary = "/bin/sh";
       f.profile.fs_policy.reads = {"{workspace}"};
     },
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_FALSE(has_seq(a.argv, {"--ro-bind", "/", "/"})) << joined(a.argv);
       EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", "/usr", "/usr"}));  // the resolved executable's root
     }},
    {"a link within /usr/bin gives one install root",
     [](Fixture& f) {
       f.host.link("/usr/bin/alias", "tool");
       f.binary = "/usr/bin/alias";
       f.profile.fs_policy.reads = {"{workspace}"};
     },
     [](const BwrapArgs& a, Fixture&) { EXPECT_EQ(count_of(a.argv, "/usr"), 2) << joined(a.argv); }},
    {"machine-id is synthetic, per environment, and absent without HOME",
     [](Fixture& f) {
       f.host.file("/etc/machine-id");
       f.profile.fs_policy.reads = {"{workspace}", "/etc/machine-id"};
     },
     [](const BwrapArgs&, Fixture& f) {
       auto id_a = util::parse_uuid("11111111-2222-4333-8444-555555555555").value();
       auto id_b = util::parse_uuid("99999999-2222-4333-8444-555555555555").value();
       f.environment_id = id_a;
       BwrapArgs a = f.build();
       std::string file_a = "/home/u/.config/ephemeral/machine-id/11111111-2222-4333-8444-555555555555";
       EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", file_a, "/etc/machine-id"})) << joined(a.argv);
       std::string text_a = f.host.files.at(file_a);
       EXPECT_EQ(text_a.size(), 33u);
       f.environment_id = id_b;
       (void)f.build();
       EXPECT_NE(f.host.files.at("/home/u/.config/ephemeral/machine-id/99999999-2222-4333-8444-555555555555"), text_a);
       f.environment_id = id_a;
       (void)f.build();
       EXPECT_EQ(f.host.files.at(file_a), text_a);
       // A file that holds anything else, the id with more after it among
       // them, is written anew.
       for (const std::string& stale : {std::string(), std::string("0123\n"), text_a + "x", text_a.substr(0, 32)}) {
         f.host.files[file_a] = stale;
         (void)f.build();
         EXPECT_EQ(f.host.files.at(file_a), text_a) << stale;
       }
       f.host.var("HOME", "");
       BwrapArgs none = f.build();
       EXPECT_EQ(count_of(none.argv, "/etc/machine-id"), 0);
       EXPECT_TRUE(none.notes.empty());
     }},
    {"overlay mode: the folders appear only in their overlay groups",
     [](Fixture& f) {
       f.overlay_root = "/home/u/.config/holvik-desktop/overlays/e1";
       f.host.dir("/home/u/other");
       f.extra_folders = {"/home/u/other"};
     },
     [](const BwrapArgs& a, Fixture& f) {
       EXPECT_EQ(count_of(a.argv, "/home/u/proj"), 3) << joined(a.argv);  // lower, mount point, --chdir
       EXPECT_TRUE(has_seq(a.argv, {"--mirror", "/home/u/proj", "/home/u/proj"})) << joined(a.argv);
       EXPECT_TRUE(has_seq(a.argv, {"--mirror", "/home/u/other", "/home/u/other"}));
       EXPECT_EQ(f.host.made.size(), 4u);
       // Each layer is an opened source, handed to the namespace that
       // mounts it; each merged directory has its own number.
       const std::string m = "/home/u/.config/holvik-desktop/overlays/e1/";
       ASSERT_EQ(a.mirrors.size(), 2u);
       const auto& first = a.mirrors[0];
       EXPECT_EQ(first.upper_path, m + "proj-slug/upper");
       EXPECT_EQ(first.work_path, m + "proj-slug/work");
       EXPECT_EQ(f.sources.at(static_cast<size_t>(first.lower - sandbox::bubblewrap::kFirstSourceFd)), "/home/u/proj");
       EXPECT_EQ(f.sources.at(static_cast<size_t>(first.upper - sandbox::bubblewrap::kFirstSourceFd)), first.upper_path);
       EXPECT_EQ(f.sources.at(static_cast<size_t>(first.work - sandbox::bubblewrap::kFirstSourceFd)), first.work_path);
       EXPECT_EQ(first.merged, sandbox::bubblewrap::kFirstMergedFd);
       EXPECT_EQ(a.mirrors[1].merged, sandbox::bubblewrap::kFirstMergedFd + 1);
       EXPECT_EQ(a.mirrors[1].lower_path, "/home/u/other");
     }},
    {"a read-only workspace stays read-only under write entries inside it",
     [](Fixture& f) {
       f.host.dir("/home/u/proj/build");
       f.readonly_folders = {"/home/u/proj"};
       f.profile.fs_policy.writes = {"{workspace}", "{workspace}/build", "{workspace}/new", "/home/u/proj/./build"};
     },
     [](const BwrapArgs& a, Fixture& f) {
       EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", "/home/u/proj", "/home/u/proj"}));
       EXPECT_EQ(count_of(a.argv, "--bind"), 0) << joined(a.argv);
       EXPECT_TRUE(f.host.made.empty());  // nothing is created inside a read-only folder
     }},
    {"a read-only folder below a writable one is bound read-only again after it",
     [](Fixture& f) {
       f.host.dir("/home/u/work/lib").dir("/home/u/work/lib/sub");
       f.extra_folders = {"/home/u/work", "/home/u/work/lib"};
       f.readonly_folders = {"/home/u/work/lib"};
       f.framework_binds = {frameworks::FrameworkBind::rw("/home/u/work/lib/sub")};
     },
     [](const BwrapArgs& a, Fixture&) {
       long rw = find_seq(a.argv, {"--bind", "/home/u/work", "/home/u/work"});
       long again = find_seq(a.argv, {"--ro-bind", "/home/u/work/lib", "/home/u/work/lib"});
       long first = find_seq(a.argv, {"--ro-bind", "/home/u/work/lib", "/home/u/work/lib"});
       ASSERT_GE(rw, 0) << joined(a.argv);
       EXPECT_LT(first, rw);
       Strings after(a.argv.begin() + rw, a.argv.end());
       EXPECT_TRUE(has_seq(after, {"--ro-bind", "/home/u/work/lib", "/home/u/work/lib"})) << again;
       EXPECT_FALSE(has_seq(a.argv, {"--bind", "/home/u/work/lib/sub", "/home/u/work/lib/sub"}));
     }},
    {"a user profile's write targets in the home: the environment's own copy, never the host's folder",
     [](Fixture& f) {
       f.host.link("/home/u/escape", "/srv");
       f.host.link("/home/u/proj/docs", "/home/u/Documents");
       f.host.dir("/srv").dir("/home/u/Documents").dir("/home/u/.local/share/dbus-1/services");
       f.profile.trust_tier = profile::TrustTier::UserAuthored;
       f.profile.fs_policy.writes = {"{workspace}", "{home}/.cache/tool/db", "{home}/.local/state/tool", "/srv/none",
                                     "{home}/escape/made", "{home}/../../etc/x", "{home}/.config/tool",
                                     "{home}/Documents", "{workspace}/docs", "{home}/.local/share/dbus-1/services"};
     },
     [](const BwrapArgs& a, Fixture& f) {
       const std::string mine = "/home/u/.config/ephemeral/env/" + sandbox::private_key(std::nullopt, "/home/u/proj");
       for (const char* place : {"/.cache/tool/db", "/.local/state/tool", "/escape/made", "/.config/tool", "/Documents"})
         EXPECT_TRUE(has_seq(a.argv, {"--bind", mine + place, std::string("/home/u") + place}))
             << place << "\n" << joined(a.argv);
       EXPECT_EQ(count_of(f.host.made, "/home/u/.config/tool"), 0);
       EXPECT_TRUE(has_note(a, "write: /srv/none"));
       EXPECT_TRUE(has_note(a, "write: {home}/../../etc/x"));
       // A link in the workspace that leads into the home: not the host's folder.
       EXPECT_TRUE(has_note(a, "write: {workspace}/docs (not bound: it leads into the home outside the workspace)"));
       EXPECT_TRUE(has_note(a, "write: {home}/.local/share/dbus-1/services (not bound: sensitive location (Config))"));
       for (const char* host_place : {"/home/u/.local/share/dbus-1/services", "/srv"})
         EXPECT_EQ(count_of(a.argv, host_place), 0) << host_place;
       // ~/Documents only as the mount point of the environment's copy.
       EXPECT_EQ(count_of(a.argv, "/home/u/Documents"), 1);
     }},
    {"git control files in the writable folders: read-only, each git folder a mount point of its own",
     [](Fixture& f) {
       f.host.dir("/home/u/proj/.git/objects").file("/home/u/proj/.git/HEAD").file("/home/u/proj/.git/config");
       f.host.dir("/home/u/proj/.git/hooks");  // no info/: made on the host
       f.host.file("/home/u/proj/.git/config",
                   "[include]\n\tpath = ../shared.inc\n\tpath = ../missing.inc\n[includeIf \"gitdir:/x\"]\n"
                   "\tpath = ~/elsewhere.inc\n");
       f.host.file("/home/u/proj/shared.inc", "[include]\npath = deeper.inc\n").file("/home/u/proj/deeper.inc");
       f.host.file("/home/u/elsewhere.inc");
       f.host.file("/home/u/proj/.git/modules/lib/a/HEAD")
           .file("/home/u/proj/.git/modules/lib/a/config", "[core]\n\tbare = false\n\tworktree = ../../../../lib/a\n");
       f.host.dir("/home/u/proj/.git/modules/lib/a/hooks").dir("/home/u/proj/.git/modules/lib/a/info");
       f.host.dir("/home/u/proj/.git/worktrees/wt").file("/home/u/proj/.git/worktrees/wt/commondir", "../..\n");
       f.host.file("/home/u/proj/lib/a/.git", "gitdir: ../../.git/modules/lib/a\n");
       // A repository whose hooks folder is a link: bound read-only whole.
       f.host.dir("/home/u/proj/vendor/x/.git").file("/home/u/proj/vendor/x/.git/config");
       f.host.link("/home/u/proj/vendor/x/.git/hooks", "/home/u/proj/planted");
       f.host.dir("/home/u/proj/planted").dir("/home/u/proj/vendor/x/.git/info");
     },
     [](const BwrapArgs& a, Fixture& f) {
       const std::string g = "/home/u/proj/.git";
       long ws = find_seq(a.argv, {"--bind", "/home/u/proj", "/home/u/proj"});
       long own = find_seq(a.argv, {"--bind", g, g});
       ASSERT_GE(ws, 0);
       EXPECT_GT(own, ws) << joined(a.argv);
       for (const std::string& ro : {g + "/config", g + "/hooks", g + "/info", g + "/modules", g + "/commondir",
                                    g + "/config.worktree", g + "/modules/lib/a/config", g + "/modules/lib/a/hooks",
                                    g + "/modules/lib/a/info", g + "/modules/lib/a/commondir",
                                    g + "/worktrees/wt/commondir", std::string("/home/u/proj/lib/a/.git"),
                                    std::string("/home/u/proj/vendor/x/.git"), std::string("/home/u/proj/shared.inc"),
                                    std::string("/home/u/proj/deeper.inc")})
         EXPECT_GT(find_seq(a.argv, {"--ro-bind", ro, ro}), own) << ro;
       // The modules folder is read-only before the submodule's own folder
       // is bound writable inside it.
       EXPECT_LT(find_seq(a.argv, {"--ro-bind", g + "/modules", g + "/modules"}),
                 find_seq(a.argv, {"--bind", g + "/modules/lib/a", g + "/modules/lib/a"}));
       // Made on the host: a commondir naming the folder itself; the
       // submodule's core.worktree taken out, the rest of its config kept.
       EXPECT_EQ(f.host.files[g + "/commondir"], ".\n");
       EXPECT_EQ(f.host.files[g + "/modules/lib/a/config"], "[core]\n\tbare = false\n");
       EXPECT_EQ(f.host.files[g + "/worktrees/wt/commondir"], "../..\n");
       EXPECT_TRUE(has_note(a, "git: /home/u/proj/missing.inc (included by /home/u/proj/.git/config; missing: a file "
                               "made there is not protected, the session reports it)"));
       EXPECT_EQ(count_of(a.argv, "/home/u/elsewhere.inc"), 0);
       for (const std::string& rw : {g + "/modules/lib/a", g + "/worktrees/wt"})
         EXPECT_GT(find_seq(a.argv, {"--bind", rw, rw}), own) << rw;
       EXPECT_NE(std::find(f.host.made.begin(), f.host.made.end(), g + "/info"), f.host.made.end());
       EXPECT_EQ(count_of(a.argv, "/home/u/proj/planted"), 0);
       EXPECT_TRUE(has_note(a, "git: /home/u/proj/vendor/x/.git (bound read-only: its control files could not be "
                               "protected one by one)"));
     }},
    {"framework binds: devices read-write as device binds, read-only as plain binds; no terminals or input",
     [](Fixture& f) {
       f.host.dir("/dev/dri").dir("/dev/snd").dir("/opt/cuda");
       f.host.dir("/dev/pts").dir("/dev/input/by-id").file("/dev/uinput").dir("/dev/ttyUSB0");
       f.framework_binds = {frameworks::FrameworkBind::rw("/dev/dri"), frameworks::FrameworkBind::ro("/dev/snd"),
                            frameworks::FrameworkBind::ro("/opt/cuda"), frameworks::FrameworkBind::rw("/dev"),
                            frameworks::FrameworkBind::ro("/opt/missing"), frameworks::FrameworkBind::rw("/dev/pts"),
                            frameworks::FrameworkBind::ro("/dev/input/by-id"),
                            frameworks::FrameworkBind::rw("/dev/uinput"),
                            frameworks::FrameworkBind::rw("/dev/ttyUSB0")};
     },
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_TRUE(has_seq(a.argv, {"--dev-bind", "/dev/dri", "/dev/dri"}));
       EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", "/dev/snd", "/dev/snd"}));
       EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", "/opt/cuda", "/opt/cuda"}));
       EXPECT_FALSE(has_seq(a.argv, {"--dev-bind", "/dev", "/dev"}));
       EXPECT_TRUE(has_note(a, "framework: /opt/missing"));
       EXPECT_TRUE(has_note(a, "framework: /dev (not bound: the sandbox keeps its own /dev)"));
       for (const char* dev : {"/dev/pts", "/dev/input/by-id", "/dev/uinput"})
         EXPECT_EQ(count_of(a.argv, dev), 0) << dev;
       EXPECT_TRUE(has_note(a, "framework: /dev/input/by-id (not bound: /dev/input is not shared)"));
       EXPECT_TRUE(has_seq(a.argv, {"--dev-bind", "/dev/ttyUSB0", "/dev/ttyUSB0"}));
     }},
    {"variables: profile HOME and PATH replace the builder's, secrets last, only valid names",
     [](Fixture& f) {
       f.profile.launch.env.extra = {{"HOME", "{workspace}/h"}, {"PATH", "/x"}, {"ID", "{project_id}"},
                                     {"BAD=NAME", "v"}};
       f.secret_env = {{"ID", "from-vault"}, {"", "x"}};
       f.host.var("LANG", "de_DE.UTF-8").var("AWS_SECRET_ACCESS_KEY", "host-secret");
     },
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_EQ(env_value(a.argv, "HOME"), "/home/u/proj/h");
       EXPECT_EQ(count_of(a.argv, "HOME"), 1);
       EXPECT_EQ(env_value(a.argv, "PATH"), "/x");
       EXPECT_EQ(env_value(a.argv, "LANG"), "de_DE.UTF-8");
       EXPECT_EQ(env_value(a.argv, "ID"), "from-vault");
       EXPECT_EQ(count_of(a.argv, "host-secret"), 0);
       EXPECT_TRUE(has_note(a, "env: BAD=NAME (not a valid variable; not set)"));
       EXPECT_TRUE(has_note(a, "secret:  (not a valid variable; not set)"));
       // Cleared first, so only these variables exist inside.
       EXPECT_LT(find_seq(a.argv, {"--clearenv"}), find_seq(a.argv, {"--setenv"}));
     }},
    {"proxy variables: without a token, and not at all when not asked for",
     [](Fixture& f) { f.proxy_token.reset(); },
     [](const BwrapArgs& a, Fixture& f) {
       EXPECT_EQ(env_value(a.argv, "HTTPS_PROXY"), "http://127.0.0.1:4000");
       f.profile.launch.env.inject_proxy = false;
       BwrapArgs none = f.build();
       EXPECT_FALSE(env_value(none.argv, "HTTPS_PROXY"));
       EXPECT_FALSE(env_value(none.argv, "NO_PROXY"));
     }},
    {"the program's own state is never bound, even for a built-in profile",
     [](Fixture& f) {
       f.host.dir("/home/u/.config/holvik-desktop/user-profiles");
       f.profile.fs_policy.writes = {"{workspace}", "{config_dir}/holvik-desktop/user-profiles"};
     },
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_EQ(count_of(a.argv, "/home/u/.config/holvik-desktop/user-profiles"), 0);
       EXPECT_TRUE(has_note(a, "write: {config_dir}/holvik-desktop/user-profiles (not bound: holvik's own state "
                               "is not shared)"));
     }},
    {"a folder that is a credential store is not bound, as a project folder or as the workspace",
     [](Fixture& f) {
       f.host.dir("/home/u/.ssh").dir("/home/u/.aws").link("/home/u/keys", ".ssh");
       f.extra_folders = {"/home/u/.aws", "/home/u/keys"};
       f.workspace = "/home/u/.ssh";
     },
     [](const BwrapArgs& a, Fixture&) {
       for (const char* p : {"/home/u/.ssh", "/home/u/.aws", "/home/u/keys"}) {
         EXPECT_FALSE(has_seq(a.argv, {"--bind", p, p})) << p << ": " << joined(a.argv);
         EXPECT_FALSE(has_seq(a.argv, {"--ro-bind", p, p})) << p << ": " << joined(a.argv);
       }
       EXPECT_TRUE(has_note(a, "project folder: /home/u/.aws (not bound: a credential store is not shared)"));
       EXPECT_TRUE(has_note(a, "project folder: /home/u/keys (not bound: a credential store is not shared)"));
     }},
    {"a read-only folder that is a credential store is hidden, not bound read-only",
     [](Fixture& f) {
       f.host.dir("/home/u/.ssh");
       f.extra_folders = {"/home/u"};
       f.readonly_folders = {"/home/u/.ssh"};
     },
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_FALSE(has_seq(a.argv, {"--ro-bind", "/home/u/.ssh", "/home/u/.ssh"})) << joined(a.argv);
       // The home folder itself is no folder of an environment.
       EXPECT_TRUE(has_note(a, "project folder: /home/u (not bound: it holds the home folder)")) << joined(a.argv);
     }},
    {"a built-in tool's home folders are this environment's own; a user profile's stay the host's",
     [](Fixture& f) {
       f.host.dir("/home/u/.claude/projects").dir("/home/u/.jupyter").dir("/home/u/.local/share/jupyter/runtime");
       f.environment_id = util::parse_uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d").value();
       f.profile.fs_policy.reads = {"{workspace}", "/usr", "{home}/.local/share/jupyter"};
       f.profile.fs_policy.writes = {"{workspace}", "{home}/.claude", "{home}/.jupyter", "{workspace}/out",
                                     "{home}/.local/share/jupyter"};
       f.host.dir("/home/u/proj/out");
     },
     [](const BwrapArgs& a, Fixture& f) {
       const std::string mine = "/home/u/.config/ephemeral/env/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
       EXPECT_TRUE(has_seq(a.argv, {"--bind", mine + "/.claude", "/home/u/.claude"})) << joined(a.argv);
       EXPECT_TRUE(has_seq(a.argv, {"--bind", mine + "/.jupyter", "/home/u/.jupyter"}));
       EXPECT_TRUE(has_seq(a.argv, {"--bind", "/home/u/proj/out", "/home/u/proj/out"}));
       EXPECT_EQ(count_of(a.argv, "/home/u/.claude/projects"), 0);
       // The host's notebook folder (kernels, server tokens) is not read
       // underneath: the environment's own stands in, unmasked.
       EXPECT_TRUE(has_seq(a.argv, {"--bind", mine + "/.local/share/jupyter", "/home/u/.local/share/jupyter"}));
       EXPECT_EQ(count_of(a.argv, "/home/u/.local/share/jupyter/runtime"), 0) << joined(a.argv);
       f.profile.trust_tier = profile::TrustTier::UserAuthored;
       f.profile.fs_policy.writes = {"{workspace}", "{home}/.cache/notes"};
       f.host.dir("/home/u/.cache/notes");
       BwrapArgs user = f.build();
       EXPECT_TRUE(has_seq(user.argv, {"--bind", mine + "/.cache/notes", "/home/u/.cache/notes"})) << joined(user.argv);
     }},
    {"framework folders: per-environment ones, read-only toolchains, a host-run folder never writable",
     [](Fixture& f) {
       f.host.dir("/home/u/.nvm/versions").dir("/home/u/.local/bin").dir("/home/u/.gradle/init.d").dir("/home/u/data");
       f.framework_binds = {frameworks::FrameworkBind::ro("/home/u/.nvm"), frameworks::FrameworkBind::env("/home/u/.npm"),
                            frameworks::FrameworkBind::env("/home/u/.nvm/versions/cache"),
                            frameworks::FrameworkBind::rw("/home/u/.local/bin"),
                            frameworks::FrameworkBind::rw("/home/u/.gradle")};
     },
     [](const BwrapArgs& a, Fixture& f) {
       const std::string mine = "/home/u/.config/ephemeral/env/" + sandbox::private_key(std::nullopt, "/home/u/proj");
       EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", "/home/u/.nvm", "/home/u/.nvm"})) << joined(a.argv);
       EXPECT_TRUE(has_seq(a.argv, {"--bind", mine + "/.npm", "/home/u/.npm"}));
       // Inside a read-only bind the mount point is made on the host first.
       EXPECT_TRUE(has_seq(a.argv, {"--bind", mine + "/.nvm/versions/cache", "/home/u/.nvm/versions/cache"}));
       EXPECT_NE(std::find(f.host.made.begin(), f.host.made.end(), "/home/u/.nvm/versions/cache"), f.host.made.end());
       EXPECT_TRUE(has_seq(a.argv, {"--ro-bind", "/home/u/.local/bin", "/home/u/.local/bin"}));
       EXPECT_FALSE(has_seq(a.argv, {"--bind", "/home/u/.local/bin", "/home/u/.local/bin"}));
       EXPECT_TRUE(has_note(a, "bind: /home/u/.local/bin (bound read-only: the host runs or trusts what lies in it)"));
       // A writable folder holding one: that place read-only again, after.
       long rw = find_seq(a.argv, {"--bind", "/home/u/.gradle", "/home/u/.gradle"});
       long again = find_seq(a.argv, {"--ro-bind", "/home/u/.gradle/init.d", "/home/u/.gradle/init.d"});
       EXPECT_GE(rw, 0);
       EXPECT_GT(again, rw);
     }},
    {"every source is bound by descriptor, and an object swapped after the check is not bound",
     [](Fixture& f) { f.host.swapped["/home/u/proj"] = "/home/u/.ssh"; },
     [](const BwrapArgs& a, Fixture& f) {
       EXPECT_EQ(count_of(f.raw, "--bind"), 0) << joined(f.raw);
       EXPECT_EQ(count_of(f.raw, "--ro-bind"), 0);
       EXPECT_GT(count_of(f.raw, "--ro-bind-fd"), 0);
       EXPECT_EQ(count_of(a.argv, "/home/u/.ssh"), 0) << joined(a.argv);
       EXPECT_TRUE(has_note(a, "bind: /home/u/proj (not bound: it changed while being checked)"));
     }},
    {"a home-like workspace: nothing of it is bound, with a note",
     [](Fixture& f) { f.workspace = "/home/u"; },
     [](const BwrapArgs& a, Fixture&) {
       EXPECT_FALSE(has_seq(a.argv, {"--bind", "/home/u", "/home/u"})) << joined(a.argv);
       EXPECT_FALSE(has_seq(a.argv, {"--ro-bind", "/home/u", "/home/u"}));
       EXPECT_TRUE(has_note(a, "workspace: /home/u (not bound: it holds the home folder)"));
     }},
    {"shared network without Landlock scopes: a note says the session's abstract sockets are reachable",
     [](Fixture& f) { f.host.landlock = 5; },
     [](const BwrapArgs& a, Fixture& f) {
       auto abstract = [](const BwrapArgs& x) {
         return std::any_of(x.notes.begin(), x.notes.end(),
                            [](const std::string& n) { return n.starts_with("abstract sockets: "); });
       };
       EXPECT_TRUE(abstract(a));
       f.host.landlock = 6;
       EXPECT_FALSE(abstract(f.build()));
       f.host.landlock = 5;
       f.unshare_net = true;
       EXPECT_FALSE(abstract(f.build()));
     }},
    {"a variable valued \"--\" does not move the terminator",
     [](Fixture& f) { f.secret_env = {{"DASHES", "--"}}; },
     [](const BwrapArgs& a, Fixture&) {
       BwrapArgs spliced{a.argv, a.notes, a.terminator};
       launcher::splice_before_bwrap_terminator(spliced, {"--ro-bind", "/x", "/proc/meminfo"});
       long value = find_seq(spliced.argv, {"--setenv", "DASHES", "--"});
       ASSERT_GE(value, 0);
       EXPECT_EQ(spliced.argv[spliced.terminator], "--");
       EXPECT_EQ(spliced.argv[spliced.terminator - 1], "/proc/meminfo");
       EXPECT_EQ(spliced.argv[spliced.terminator + 1], "/usr/bin/tool");
       EXPECT_GT(static_cast<long>(spliced.terminator), value + 2);
     }},
};

TEST(Bubblewrap, LaunchTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    BwrapArgs a = f.build();
    EXPECT_EQ(a.argv[a.terminator], "--");
    c.check(a, f);
  }
}

// The session bus: the folder its owner made and holds is what is bound
// (read-only, also after its name was taken over), with the runtime
// directory's "bus" leading to the socket in it; a folder that others may
// enter or that is not ours is left out.
TEST(Bubblewrap, SessionBusIsTheHeldPrivateFolder) {
  struct Want {
    const char* name;
    mode_t mode;
    bool someone_elses;
    bool bound;
  };
  const Want cases[] = {{"a private folder of ours", 0700, false, true},
                        {"others may enter", 0750, false, false},
                        {"someone else's", 0700, true, false}};
  for (const Want& w : cases) {
    SCOPED_TRACE(w.name);
    if (w.someone_elses && ::geteuid() != 0) continue;  // only root can give a folder away
    testing::TempDir dir;
    const fs::path folder = dir / "holvik-dbus-x";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), w.mode), 0);
    if (w.someone_elses) ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    util::UniqueFd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    struct stat made {};
    ASSERT_EQ(::fstat(held.get(), &made), 0);
    // The name now leads to another folder: the held one is still bound.
    fs::rename(folder, dir / "moved");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    Fixture f;
    f.profile.launch.ui = profile::ToolUi::Web;
    f.host.dir("/run/user/1000");
    f.dbus_proxy_folder = sandbox::bubblewrap::BusFolder{folder, held.get()};
    BwrapArgs a = f.build();
    const bool symlinked = has_seq(a.argv, {"--symlink", "/run/user/1000/holvik-bus/bus", "/run/user/1000/bus"});
    const long bind = find_seq(a.argv, {"--ro-bind", folder.native(), "/run/user/1000/holvik-bus"});
    EXPECT_EQ(symlinked, w.bound);
    EXPECT_EQ(bind >= 0, w.bound) << joined(a.argv);
    EXPECT_FALSE(has_seq(a.argv, {"--bind", folder.native(), "/run/user/1000/holvik-bus"}));
    EXPECT_EQ(std::count_if(a.notes.begin(), a.notes.end(), [](auto& n) { return n.rfind("dbus:", 0) == 0; }), w.bound ? 0 : 1);
    if (!w.bound) continue;
    EXPECT_LT(find_seq(a.argv, {"--tmpfs", "/run/user/1000"}), bind);  // bound into the sandbox's own runtime folder
    auto source = std::find_if(f.held_sources.begin(), f.held_sources.end(), [&](const auto& h) { return h.source == folder; });
    ASSERT_NE(source, f.held_sources.end());
    struct stat bound {};
    ASSERT_EQ(::fstat(source->fd.get(), &bound), 0);
    EXPECT_EQ(bound.st_ino, made.st_ino);
    EXPECT_EQ(bound.st_dev, made.st_dev);
  }
}

// Every built-in profile against a home that has all its folders: nothing
// of the host's home is bound writable outside the workspace; what the tool
// writes there is this environment's own directory.
TEST(Bubblewrap, BuiltInProfilesWriteNoHostHomeFolder) {
  auto builtins = profile::load_builtin_profiles();
  ASSERT_TRUE(builtins.ok());
  for (const auto& p : *builtins) {
    SCOPED_TRACE(p.id);
    Fixture f;
    f.profile = p;
    f.environment_id = util::parse_uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d").value();
    for (const auto& e : p.fs_policy.reads)
      if (auto r = sandbox::resolve_policy_path(e, f.workspace, fs::path("/home/u"), fs::path("/home/u/.config")))
        if (r->native().starts_with("/home/u/")) f.host.dir(r->native());
    for (const auto& e : p.fs_policy.writes)
      if (auto r = sandbox::resolve_policy_path(e, f.workspace, fs::path("/home/u"), fs::path("/home/u/.config")))
        if (r->native().starts_with("/home/u/")) f.host.dir(r->native());
    BwrapArgs a = f.build();
    const std::string mine = "/home/u/.config/ephemeral/env/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d/";
    for (size_t i = 0; i + 2 < a.terminator; ++i) {
      if (a.argv[i] != "--bind" || !a.argv[i + 1].starts_with("/home/u/")) continue;
      const std::string& src = a.argv[i + 1];
      if (sandbox::path_at_or_under(src, "/home/u/proj")) continue;
      EXPECT_TRUE(src.starts_with(mine) || src == "/home/u/.config/ephemeral/fontconfig/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")
          << src << " -> " << a.argv[i + 2];
    }
  }
}

TEST(Bubblewrap, ArgsFdFormKeepsOptionsOffTheCommandLine) {
  Fixture f;
  BwrapArgs a = f.build();
  auto form = sandbox::bubblewrap::args_fd_form(a, 10);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->argv, (Strings{"bwrap", "--args", "10", "--", "/usr/bin/tool", "--flag"}));
  Strings options;
  for (size_t i = 0, j; i < form->payload.size(); i = j + 1) {
    j = form->payload.find('\0', i);
    ASSERT_NE(j, std::string::npos);
    options.push_back(form->payload.substr(i, j - i));
  }
  EXPECT_EQ(options, Strings(a.argv.begin() + 1, a.argv.begin() + static_cast<long>(a.terminator)));
  // A NUL inside an option would turn one option into two.
  a.argv[2] = std::string("--bind\0/", 8);
  EXPECT_FALSE(sandbox::bubblewrap::args_fd_form(a, 10));
}

TEST(Bubblewrap, SpliceWithoutTerminatorAppends) {
  BwrapArgs a{{"bwrap", "--die-with-parent"}, {}, 7};
  launcher::splice_before_bwrap_terminator(a, {"--ro-bind", "/a", "/b"});
  EXPECT_EQ(a.argv, (Strings{"bwrap", "--die-with-parent", "--ro-bind", "/a", "/b"}));
  BwrapArgs b{{"bwrap", "--", "x"}, {}, 1};
  launcher::splice_before_bwrap_terminator(b, {});
  EXPECT_EQ(b.argv.size(), 3u);
}

}  // namespace
}  // namespace holvik
