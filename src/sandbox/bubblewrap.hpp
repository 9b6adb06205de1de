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
// filter against terminal injection, and private /proc, /dev, /tmp and
// /var/tmp. Host paths enter only by name:
//   - every user-controlled path is judged in the form that is bound: its
//     links resolved on the host (the mount source) and its ".." taken back
//     (the mount point), so a link or ".." cannot swap a checked path for
//     another;
//   - nothing may cover the sandbox's own /proc, /dev, /tmp, /var/tmp or
//     runtime directory, and no profile entry reaches into host /proc, /dev
//     or the runtime directory (session bus, agent and socket tokens);
//   - a folder the user marked read-only stays read-only whatever write
//     entry or folder lies above or below it;
//   - credential stores and the program's own state that lie inside a
//     broader bind (an install root such as ~/.local, ~/.cargo) are masked
//     by empty ones after all binds.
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
#include "util/uuid.hpp"

namespace holvik::sandbox::bubblewrap {

namespace fs = std::filesystem;

inline constexpr char kSandboxPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr char kLangFallback[] = "C.UTF-8";
inline constexpr char kTermFallback[] = "xterm-256color";
inline constexpr char kNoProxy[] = "localhost,127.0.0.1";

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
  std::optional<fs::path> dbus_proxy_socket;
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
    RoBind,     // a: host source, b: mount point
    Bind,       // a: host source, b: mount point
    DevBind,    // a: host source, b: mount point
    RemountRo,  // a: mount point
    Overlay,    // a: lower (host), b: upper, c: work, d: mount point
    SetEnv,     // a: name, b: value
    ChDir,      // a: directory inside the sandbox
  };
  Kind kind;
  std::string a, b, c, d;
  bool operator==(const Op&) const = default;
};

struct SandboxPlan {
  std::vector<Op> ops;
  std::vector<std::string> notes;
  std::vector<std::string> command;  // the executable, then its arguments
};

struct BwrapArgs {
  std::vector<std::string> argv;
  std::vector<std::string> notes;
  // Index in argv of the "--" that ends bubblewrap's options. Anything that
  // edits the vector later inserts here: a variable's value may itself be
  // "--", so searching for the first "--" could land inside an option.
  size_t terminator = 0;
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
BwrapArgs render(const SandboxPlan& plan);

// plan_sandbox on the real host, rendered.
BwrapArgs build_argv_impl(const BwrapSpec& spec);

// Appends the install root of an executable: its directory, or the parent
// of that when the directory is named "bin"; only when it exists and is not
// listed yet.
void add_install_root(const fs::path& binary, std::vector<fs::path>& roots, const Host& host);
void add_install_root(const fs::path& binary, std::vector<fs::path>& roots);

}  // namespace holvik::sandbox::bubblewrap
