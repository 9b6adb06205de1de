#pragma once
// Preflight of filtered network isolation: the host programs and devices
// that a filtered sandbox needs (bubblewrap with status and block
// descriptors, slirp4netns, a usable TUN device, nsenter, rootless user and
// network namespaces, a firewall tool). Run when a user picks "filtered" and
// before each filtered launch, so that a missing piece is named up front
// instead of failing inside the helper.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "process/find.hpp"
#include "util/result.hpp"

namespace holvik::sandbox::filtered_net {

// The system directories searched after PATH for the host programs of a
// filtered launch: a desktop user's PATH often lacks /usr/sbin, where nft,
// iptables and ip6tables live.
inline constexpr const char kSystemDirs[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What the preflight inspects; the defaults are this process's PATH and the
// real TUN device.
struct PreflightHost {
  std::string path_var;
  std::string system_dirs = kSystemDirs;
  std::filesystem::path tun_device = "/dev/net/tun";
  // Each trial program (bwrap --help, the unshare trial) gets this long
  // before it is killed and counted as failed.
  std::chrono::milliseconds program_limit{10000};
};

PreflightHost current_host();

// Where the host programs of a filtered launch are looked for: PATH, then
// the system directories. (bubblewrap is taken from PATH alone, as every
// launch takes it.)
std::string host_tool_path(std::string_view path_var, std::string_view system_dirs = kSystemDirs);

// Succeeds, or fails with "Filtered network isolation requires {}. Install
// the missing host tools and retry." listing every missing item in a fixed
// order. An unusable TUN device is not mended by installing anything: its
// own fix is named instead ("Make /dev/net/tun readable and writable by your
// user (as root: chmod 0666 /dev/net/tun) and retry.", or loading the tun
// driver when there is no device), after the tools when both are missing.
// Always makes every check.
util::Status preflight();
util::Status preflight_on(const PreflightHost& host);

using process::find_on_path;

}  // namespace holvik::sandbox::filtered_net
