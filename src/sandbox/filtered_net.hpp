#pragma once
// The filtered network: the same executable, started with
// "--holvik-filtered-launch" and the path of a hand-off, becomes a helper
// that runs bubblewrap in user and network namespaces of its own, attaches
// slirp4netns (the host is 10.0.2.2 there), installs a firewall that lets
// out only loopback and the session proxy's port, and only then lets the
// tool start. It exits with the sandbox's status.
//
// What it defends against:
// - The tool leaving without the proxy: bubblewrap waits on a block pipe
//   until the firewall is in place; on every failure the sandbox's process
//   is killed before that pipe is released, and the wrapper and slirp4netns
//   die with the helper (parent-death signal, child subreaper).
// - Secrets on disk or on command lines: the hand-off (the whole bubblewrap
//   vector, secret values included) travels in a sealed in-memory file the
//   helper reads through /proc/self/fd; bubblewrap's options go on through
//   "--args 8" as they do for every sandbox, with "--share-net" at their end
//   (placed before them, the options' "--unshare-all" would cancel it and
//   the tool would sit in a namespace without the proxy).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/nested_namespaces.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace holvik::sandbox::filtered_net {

inline constexpr const char kHelperSwitch[] = "--holvik-filtered-launch";

// Where the helper's descriptors meet bubblewrap (the filter is on 9,
// bind sources from 20 up).
inline constexpr int kOptionsFd = 8;
inline constexpr int kBlockFd = 10;
inline constexpr int kStatusFd = 11;
// Where the launch's gate reaches the helper (never bubblewrap): the tool
// is released only after one byte arrived there.
inline constexpr int kGateFd = 13;
// Where the application's lifeline reaches the helper (never bubblewrap):
// once it reads as ended, the application is gone and so is the sandbox.
inline constexpr int kLifelineFd = 14;
// The proxy as the sandbox sees it.
inline constexpr const char kProxyHost[] = "10.0.2.2";

struct FilteredLaunchSpec {
  uint8_t version = 1;
  std::vector<std::string> bwrap_argv;  // bubblewrap first; its options end at options_end
  uint16_t proxy_port = 0;
  // Index of the "--" that ends bubblewrap's options (a value may itself be
  // "--"); without it the first "--".
  std::optional<size_t> options_end;
  // Descriptors the helper hands on to bubblewrap at the same numbers
  // (its report descriptor, bind sources).
  std::vector<int> fds;
  // Where the helper looks for its programs before the system directories.
  std::string path;
  // Whether the sandbox gets the filtered network (interface, firewall,
  // proxy); without it the helper only provides the namespace the Mirror
  // folders are mounted in, and bubblewrap keeps the network it asks for.
  bool filter_network = true;
  // Mirror folders mounted before bubblewrap starts; their layers are among
  // `fds` and do not reach bubblewrap.
  std::vector<nested::MirrorLayers> mirrors;
  // A descriptor the helper waits on for one byte, once the sandbox is
  // ready, before it lets the tool start; its end, an error or the time
  // limit end the sandbox instead.
  std::optional<int> gate_fd;
  // The read end of a pipe only the application writes to (see
  // launcher::application_lifeline): at its end, or when it is already
  // closed at the start, the helper kills the sandbox (and slirp4netns)
  // and ends. Without it something else ties the helper to the
  // application (the terminal's trampoline).
  std::optional<int> lifeline_fd;
};

// One JSON line (keys in this order), then a line feed.
std::string spec_text(const FilteredLaunchSpec& spec);
// "missing field `{}`", "duplicate field `{}`", ranges; unknown keys ignored.
util::Result<FilteredLaunchSpec> parse_spec(std::string_view text);
// The hand-off as a sealed in-memory file (close-on-exec).
util::Result<util::UniqueFd> launch_spec_memfd(const FilteredLaunchSpec& spec);
// What the helper opens for a hand-off it finds on descriptor `fd`.
std::string handoff_path(int fd);
// The helper's command line, for a child of ours to execute: our own
// executable as started ("/proc/self/exe" of that child, which is still the
// file we were started from after an update replaced it), the switch and
// the hand-off's path.
util::Result<std::vector<std::string>> helper_argv(const std::string& spec_path);

// The entry: none when the first argument is not the switch (the desktop
// application starts); otherwise the exit status: the sandbox's, 1 after
// the helper failed, 2 without a hand-off path.
std::optional<int> run_helper_from_args(int argc, char** argv);
util::Result<int> run_helper_inner(const std::string& spec_path);

// Pieces of the helper, for tests.
// The options with "--share-net" (unless present) and, in a user namespace
// of the sandbox's own, the caller's ids for the tool (unless "--uid" is
// given; the wrapper's namespace makes us root) added at their end; what
// bubblewrap reads through "--args".
struct WrappedCommand {
  std::vector<std::string> argv;  // bubblewrap, --args, --block-fd, --info-fd, then "--" and the command
  std::string payload;
};
util::Result<WrappedCommand> wrap_command(const FilteredLaunchSpec& spec, unsigned uid, unsigned gid);
std::string nft_script(uint16_t port);
// Reads bubblewrap's status lines until "child-pid"; fails on "exit-code",
// end of stream or the time limit.
util::Result<uint32_t> read_bwrap_child_pid(int fd, std::chrono::milliseconds limit);

}  // namespace holvik::sandbox::filtered_net
