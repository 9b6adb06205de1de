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

// What the preflight inspects; the defaults are this process's PATH and the
// real TUN device.
struct PreflightHost {
  std::string path_var;
  std::filesystem::path tun_device = "/dev/net/tun";
  // Each trial program (bwrap --help, the unshare trial) gets this long
  // before it is killed and counted as failed.
  std::chrono::milliseconds program_limit{10000};
};

PreflightHost current_host();

// Succeeds, or fails with "Filtered network isolation requires {}. Install
// the missing host tools and retry." listing every missing item in a fixed
// order. Always makes every check.
util::Status preflight();
util::Status preflight_on(const PreflightHost& host);

using process::find_on_path;

}  // namespace holvik::sandbox::filtered_net
