#pragma once
// The optional udev rule that opens the NVIDIA capability devices to every
// user (so sandboxed tools can use NVML), its removal, and the current state.
//
// The change needs administrator rights, so it runs as a fixed shell script
// through pkexec: the script is a constant of this program (no text a tool
// or the page controls reaches it), is passed as one argument (never through
// a file a sandbox could rewrite), and pkexec is found on PATH at the moment
// of the call. Waiting for the password prompt has no limit, so the commands
// wait off the window's thread, and only one change runs at a time.
//
// Every host path is read under `root` so that tests point the status at a
// fixture tree instead of the real /proc and /dev.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace holvik::gpu_cap {

inline constexpr std::string_view kCap1 = "/dev/nvidia-caps/nvidia-cap1";
inline constexpr std::string_view kCap2 = "/dev/nvidia-caps/nvidia-cap2";
inline constexpr std::string_view kRuleFile = "/etc/udev/rules.d/99-holvik-nvidia-caps.rules";

struct GpuCapStatus {
  bool nvidia_present = false;
  bool rule_installed = false;
  std::optional<uint32_t> cap1_mode;
  std::optional<uint32_t> cap2_mode;
  bool unprivileged_readable = false;
  bool pkexec_available = false;
};

struct Host {
  std::filesystem::path root = "/";
  std::string path_list;  // PATH, where pkexec is looked up
  // The running system: "/" and this process's PATH.
  static Host current();
  std::filesystem::path real(std::string_view host_path) const;
};

bool nvidia_present(const Host& host);
// The permission bits (mode & 07777) of the node, links followed; none when
// it cannot be examined.
std::optional<uint32_t> mode_of(const std::filesystem::path& path);
GpuCapStatus status(const Host& host);

// The nine lines of the rule, without a final newline.
std::string rule_text();
std::string install_script();
std::string removal_script();

// "{label} failed: pkexec exited {code}{hint}"
std::string pkexec_failure(std::string_view label, int code);
inline constexpr std::string_view kNoPkexec =
    "pkexec not found on PATH. Install polkit (e.g. `sudo apt install policykit-1` on Debian/Ubuntu) "
    "or apply the udev rule manually — see the README.";
inline constexpr std::string_view kNoDriver = "NVIDIA driver not detected on this host.";

// Runs `pkexec /bin/sh -c script` with the standard streams inherited and waits
// for it without a limit (the password prompt). Blocking: call it off the
// GUI thread.
util::Status run_via_pkexec(const Host& host, const std::string& script, std::string_view label);

// The two changes: the script through pkexec, then the new status.
util::Result<GpuCapStatus> enable(const Host& host);
util::Result<GpuCapStatus> disable(const Host& host);

}  // namespace holvik::gpu_cap
