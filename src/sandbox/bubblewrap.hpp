#pragma once
// The bubblewrap command line of one launch.
//
// What it defends against: a tool (and whoever steers it through a prompt
// or a poisoned repository) that tries to reach what its profile did not
// grant, and a user-written profile that tries to grant more than it shows.
// The sandbox starts empty: fresh user, PID, IPC, UTS and network
// namespaces (the host network only for a `shared` environment whose
// profile asks for it), no capabilities, no nested user namespaces, a
// cleared environment with exactly the listed variables, a system-call
// filter against terminal injection and kernel attack surface, and private
// /proc, /dev, /tmp and /var/tmp. Host paths enter only as opened objects
// (devices, root's, and overlays excepted):
//   - every path is judged in the form that is bound: its links resolved on
//     the host (the mount source) and its ".." taken back (the mount point);
//   - the source is then opened once, refusing any link on the way, the
//     opened object's real place is checked against what was judged, and
//     bubblewrap mounts that very object ("--bind-fd"/"--ro-bind-fd"): a
//     name swapped for a link between the check and the mount (a hostile
//     tool renaming folders it can write) mounts nothing;
//   - nothing the tool can write is run, loaded or trusted by the host
//     later: folders the host runs from (login files, ~/.local/bin,
//     toolchains) are never bound writable, and the home folders a tool or
//     framework must write are per-environment directories mounted at the
//     same place, so one environment never sees another's;
//   - a workspace or folder that holds the home, its configuration, /etc,
//     login files or a credential store is not bound; a refused workspace
//     leaves the note "workspace: <path> (not bound: <why>)", and the
//     launch should stop there (bubblewrap's --chdir would fail anyway);
//   - nothing may cover the sandbox's own /proc, /dev, /tmp, /var/tmp or
//     runtime directory, and no profile entry reaches into host /proc, /dev
//     or the runtime directory (session bus, agent and socket tokens);
//   - a folder the user marked read-only stays read-only whatever write
//     entry or folder lies above or below it;
//   - credential stores and the program's own data, cache and state that
//     lie inside a broader bind (an install root such as ~/.cargo, a
//     framework folder) are masked by empty ones after all binds.
//
// Deciding is separate from doing: plan_sandbox turns a launch into a typed
// list of setup steps and notes, asking the host only through `Host`;
// render turns the list into the argument vector.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frameworks/framework_bind.hpp"
#include "profile/profile.hpp"
#include "sandbox/host.hpp"
#include "sandbox/nested_namespaces.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"

namespace holvik::sandbox::bubblewrap {

namespace fs = std::filesystem;

inline constexpr char kSandboxPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr char kLangFallback[] = "C.UTF-8";
inline constexpr char kTermFallback[] = "xterm-256color";
inline constexpr char kNoProxy[] = "localhost,127.0.0.1";

// The session bus's folder (the proxy's socket is "bus" in it), held open
// by its owner while the sandbox is planned.
struct BusFolder {
  fs::path path;
  int fd = -1;  // borrowed; O_PATH
};

struct BwrapSpec {
  const profile::Profile& profile;
  fs::path workspace;
  fs::path binary;
  std::vector<std::string> args;
  std::map<std::string, std::string> secret_env;
  std::string proxy_host;
  std::optional<uint16_t> proxy_port;
  std::optional<std::string> proxy_token;
  std::vector<fs::path> extra_folders;
  std::vector<fs::path> readonly_folders;
  std::vector<frameworks::FrameworkBind> framework_binds;
  std::optional<fs::path> overlay_root;
  std::function<std::string(const fs::path&)> overlay_slug;
  std::optional<BusFolder> dbus_proxy_folder;
  std::optional<util::Uuid> environment_id;
  bool unshare_net = false;
};

// One setup step, in the order bubblewrap applies them.
struct Op {
  enum class Kind {
    Flag,       // a: the option, b: its value when it takes one
    Proc,       // a: mount point
    Dev,        // a: mount point
    Tmpfs,      // a: mount point
    RoBind,     // a: host source, b: mount point (fixed system paths only)
    Bind,       // a: host source, b: mount point (not made by the planner)
    RoBindFd,   // a: host source as opened, b: mount point, c: descriptor number
    BindFd,     // a: host source as opened, b: mount point, c: descriptor number
    DevBind,    // a: host source, b: mount point
    RemountRo,  // a: mount point
    Overlay,    // a: lower (host, as opened), b: mount point, c: the merged directory's descriptor number
    Symlink,    // a: target, b: the link inside the sandbox
    SetEnv,     // a: name, b: value
    ChDir,      // a: directory inside the sandbox
  };
  Kind kind;
  std::string a, b, c, d;
  bool operator==(const Op&) const = default;
};

// The first descriptor number a bind source is handed to bubblewrap on;
// below it: the system-call filter (seccomp::kFilterFd) and an options
// payload ("--args").
inline constexpr int kFirstSourceFd = 20;

// The numbers a Mirror folder's merged directory is handed to bubblewrap on
// (one per folder, counting up; above every bind source).
inline constexpr int kFirstMergedFd = 900;
inline constexpr size_t kMaxMirrors = 100;
// The numbers git's control files inside Mirror folders are handed on
// (opened in the merged directories, counting up; between the bind sources
// and the merged directories).
inline constexpr int kFirstMirrorControlFd = 600;
inline constexpr size_t kMaxMirrorControls = 290;

// One opened bind source and the descriptor number bubblewrap expects it on.
struct HeldSource {
  util::UniqueFd fd;  // owned; O_PATH and close-on-exec
  int target = -1;    // the number named by "--bind-fd"/"--ro-bind-fd"
  fs::path source;    // the host object's place, for messages
  bool read_only = false;  // named by "--ro-bind-fd"
};

struct SandboxPlan {
  std::vector<Op> ops;
  std::vector<std::string> notes;
  std::vector<std::string> command;  // the executable, then its arguments
  std::vector<HeldSource> sources;   // in target order, kFirstSourceFd upwards
  // The Mirror folders: their layers are among `sources`; the namespace
  // bubblewrap runs in mounts them (nested_namespaces.hpp).
  std::vector<nested::MirrorLayers> mirrors;
};

// What the spawner hands to bubblewrap. Starting it:
//   - every entry of `sources` is made available in bubblewrap's process on
//     exactly its `target` number (dup2 in the child, after moving all
//     descriptors out of the way, without close-on-exec), next to the
//     filter on seccomp::kFilterFd; every other descriptor above 2 closed;
//   - the BwrapArgs stays alive until bubblewrap has started (the owned
//     descriptors close with it);
//   - bubblewrap closes each source once mounted: none reaches the tool.
// A source missing at its number makes bubblewrap refuse to start (fails
// closed), as a missing filter does.
struct BwrapArgs {
  std::vector<std::string> argv;
  std::vector<std::string> notes;
  // Index in argv of the "--" that ends bubblewrap's options. Anything that
  // edits the vector later inserts here: a variable's value may itself be
  // "--", so searching for the first "--" could land inside an option.
  size_t terminator = 0;
  std::vector<HeldSource> sources;  // empty when rendered from a plan kept by the caller
  // Mirror folders to mount before bubblewrap starts: such a sandbox must be
  // started in a namespace of ours (the nested-namespace helper), never by
  // bubblewrap alone, which would find no merged directory on their numbers.
  std::vector<nested::MirrorLayers> mirrors;
};

// The same command line with bubblewrap's options moved into a
// NUL-separated payload that bubblewrap reads from a descriptor
// ("--args FD"). A process's command line is readable by every local user;
// its open files are not. Spawners pass the payload this way so that secret
// values and the proxy password never appear in bubblewrap's command line.
struct ArgsFdForm {
  std::vector<std::string> argv;  // "bwrap", "--args", FD, "--", the command
  std::string payload;            // the options, each followed by a NUL
};
// Nothing when an option holds a NUL byte, which would split it into two.
std::optional<ArgsFdForm> args_fd_form(const BwrapArgs& args, int fd);

SandboxPlan plan_sandbox(const BwrapSpec& spec, Host& host);

// The sandbox's runtime folder (/run/user/<uid>): a graphical tool's
// session bus is bound there, and it exists in the sandbox only when the
// host has it.
fs::path sandbox_runtime_dir(uid_t uid);
// The vector alone (the plan keeps its descriptors: for display and tests).
BwrapArgs render(const SandboxPlan& plan);
// The vector and the plan's descriptors, for a launch.
BwrapArgs render(SandboxPlan&& plan);

// plan_sandbox on the real host, rendered with its descriptors.
BwrapArgs build_argv_impl(const BwrapSpec& spec);

// Appends the install root of an executable: its directory, or the parent
// of that when the directory is named "bin"; only when it exists and is not
// listed yet.
void add_install_root(const fs::path& binary, std::vector<fs::path>& roots, const Host& host);
void add_install_root(const fs::path& binary, std::vector<fs::path>& roots);

}  // namespace holvik::sandbox::bubblewrap
