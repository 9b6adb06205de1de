#include "sandbox/filtered_net_preflight.hpp"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "process/find.hpp"
#include "process/run.hpp"
#include "util/format.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::sandbox::filtered_net {

namespace fs = std::filesystem;
using util::UniqueFd;

namespace {

// More help text than any bubblewrap prints.
constexpr size_t kMaxHelpBytes = 1u << 20;

// Runs argv with the application's environment. With capture, standard
// output is read (capped), standard input and error are /dev/null; without,
// all three streams are inherited. A program still running at the limit is
// killed, with whatever it started, and counts as not exited.
process::RunResult run(const std::vector<std::string>& argv, bool capture, std::chrono::milliseconds limit) {
  process::RunOptions options{.time_limit = limit, .output_cap = kMaxHelpBytes};
  if (!capture) {
    options.in = process::Input::Inherit;
    options.out = process::Output::Inherit;
    options.err = process::Output::Inherit;
  }
  return process::run(argv, process::current_environment(), options);
}

}  // namespace

PreflightHost current_host() {
  PreflightHost host;
  host.path_var = util::env_or_empty("PATH");
  return host;
}

std::string host_tool_path(std::string_view path_var, std::string_view system_dirs) {
  std::string out(path_var);
  if (!out.empty() && !system_dirs.empty()) out += ':';
  out += system_dirs;
  return out;
}

util::Status preflight() { return preflight_on(current_host()); }

util::Status preflight_on(const PreflightHost& host) {
  std::vector<std::string> missing;
  const std::string tools = host_tool_path(host.path_var, host.system_dirs);

  if (auto bwrap = find_on_path("bwrap", host.path_var)) {
    auto help = run({bwrap->string(), "--help"}, true, host.program_limit);
    std::string text = util::lossy_utf8(help.out);
    bool capable = help.started() && text.find("--block-fd") != std::string::npos &&
                   text.find("--json-status-fd") != std::string::npos;
    if (!capable) missing.emplace_back("bubblewrap with --block-fd and --json-status-fd");
  } else {
    missing.emplace_back("bubblewrap");
  }

  if (!find_on_path("slirp4netns", tools)) missing.emplace_back("slirp4netns");

  // A TUN device is no host tool: installing packages does not make it
  // usable, so its own fix is named.
  std::string tun_fix;
  {
    UniqueFd tun(::open(host.tun_device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!tun) {
      const int error = errno;
      const std::string device = util::lossy_utf8(host.tun_device.native());
      missing.push_back(util::format("usable TUN device ({}: {})", device, util::os_error_text(error)));
      tun_fix = error == ENOENT || error == ENODEV || error == ENXIO
                    ? "load the TUN driver (as root: modprobe tun)"
                    : util::format("make {} readable and writable by your user (as root: chmod 0666 {})", device,
                                   device);
    }
  }

  if (!find_on_path("nsenter", tools)) missing.emplace_back("nsenter");

  if (auto unshare = find_on_path("unshare", tools)) {
    // `true` by its path: the trial must not depend on PATH (empty in the helper).
    auto truth = find_on_path("true", tools);
    auto trial = run({unshare->string(), "--user", "--map-root-user", "--net", truth ? truth->string() : "/bin/true"},
                     false, host.program_limit);
    if (!trial.exit || !trial.exit->success()) missing.emplace_back("rootless user+network namespaces");
  } else {
    missing.emplace_back("unshare");
  }

  if (!find_on_path("nft", tools) && !find_on_path("iptables", tools))
    missing.emplace_back("nft or iptables");

  if (missing.empty()) return {};
  std::string list;
  for (size_t k = 0; k < missing.size(); ++k) {
    if (k > 0) list += ", ";
    list += missing[k];
  }
  std::string fix = "Install the missing host tools";
  if (!tun_fix.empty() && missing.size() == 1) {
    fix = tun_fix;
    fix[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(fix[0])));
  } else if (!tun_fix.empty()) {
    fix += ", " + tun_fix;
  }
  return util::err(util::format("Filtered network isolation requires {}. {} and retry.", list, fix));
}

}  // namespace holvik::sandbox::filtered_net
