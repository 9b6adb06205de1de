/*
 * Reads the state of the NVIDIA capability nodes and changes it by running a generated shell
 * script through pkexec. enable and disable each build their script and hand it to run_via_pkexec,
 * which blocks until the child ends; on success they read the status afresh, so the caller gets
 * what the host shows and not what was asked for. Status reads go through Host::real and follow
 * root, while the scripts name absolute paths and act on the running system whatever root is.
 */
#include "gpu_cap/gpu_cap.hpp"

#include <sys/stat.h>

#include <cstring>

#include "process/find.hpp"
#include "process/spawn.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::gpu_cap {
namespace fs = std::filesystem;

namespace {

std::string join_lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// Both scripts end with these lines. A missing udevadm skips them, and "|| true" keeps a failed
// reload or trigger from ending the script with an error under "set -e".
const std::string kUdevTail[] = {
    "if command -v udevadm >/dev/null 2>&1; then",
    "udevadm control --reload-rules >/dev/null 2>&1 || true",
    "udevadm trigger --subsystem-match=nvidia-caps >/dev/null 2>&1 || true",
    "fi",
};

std::string chmod_line(std::string_view node, std::string_view mode) {
  // Under "set -e" a bare failing command would end the script. Here a missing node or a failed
  // chmod falls through to true, and the next line still runs.
  return util::format("[ -e {} ] && chmod {} {} || true", node, mode, node);
}

std::optional<fs::path> find_pkexec(const Host& host) {
  return process::find_on_path("pkexec", host.path_list);
}

}  // namespace

Host Host::current() { return Host{"/", util::env_or_empty("PATH")}; }

fs::path Host::real(std::string_view host_path) const {
  // relative_path drops the leading slash, because joining an absolute path would discard root.
  // With root "/tmp/t", "/dev/nvidiactl" becomes "/tmp/t/dev/nvidiactl".
  return root / fs::path(host_path).relative_path();
}

bool nvidia_present(const Host& host) {
  struct stat st {};
  return ::stat(host.real("/proc/driver/nvidia").c_str(), &st) == 0 ||
         ::stat(host.real("/dev/nvidiactl").c_str(), &st) == 0;
}

std::optional<uint32_t> mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_mode & 07777);
}

GpuCapStatus status(const Host& host) {
  GpuCapStatus s;
  s.cap1_mode = mode_of(host.real(kCap1));
  s.cap2_mode = mode_of(host.real(kCap2));
  s.nvidia_present = nvidia_present(host);
  struct stat st {};
  s.rule_installed = ::stat(host.real(kRuleFile).c_str(), &st) == 0;
  // 04 is the read bit for others: 0644 & 04 gives 4, 0400 & 04 gives 0. Only cap1 is tested, as
  // cap2 is world-readable by default (see removal_script). A node without a mode counts as not
  // readable.
  s.unprivileged_readable = s.cap1_mode && (*s.cap1_mode & 04) != 0;
  s.pkexec_available = find_pkexec(host).has_value();
  return s;
}

std::string rule_text() {
  std::string text = join_lines({
      "# holvik Desktop — loosen /dev/nvidia-caps/nvidia-cap{1,2} from",
      "# root-only to world-readable so unprivileged (incl. sandboxed)",
      "# processes can run nvidia-smi / NVML.",
      "#",
      "# Managed by holvik-desktop. Remove this file + reload udev to",
      "# revert to stock NVIDIA perms, or use the in-app Advanced →",
      "# System → GPU access toggle.",
      "KERNEL==\"nvidia-caps/nvidia-cap1\", MODE=\"0644\"",
      "KERNEL==\"nvidia-caps/nvidia-cap2\", MODE=\"0644\"",
  });
  // join_lines ends each line with a newline; the last one is dropped here.
  text.pop_back();
  return text;
}

std::string install_script() {
  // join_lines adds the final newline back, so the heredoc's end marker stands alone on its line,
  // as the shell requires.
  std::string rule = rule_text();
  while (!rule.empty() && std::isspace(static_cast<unsigned char>(rule.back()))) rule.pop_back();
  // The quotes around HOLVIK_EOF stop the shell from expanding anything in the rule text. "set -e"
  // ends the script before the chmod lines if the file cannot be written.
  std::string out = join_lines({
      "set -e",
      "mkdir -p /etc/udev/rules.d",
      util::format("cat > {} <<'HOLVIK_EOF'", kRuleFile),
      rule,
      "HOLVIK_EOF",
      "# Apply perms RIGHT NOW. `udevadm trigger` alone is",
      "# unreliable for MODE changes on pre-existing character",
      "# device nodes — it fires events but the kernel won't",
      "# always re-apply MODE to devices already open. Inline",
      "# chmod is idempotent and guarantees immediate effect.",
      chmod_line(kCap1, "644"),
      chmod_line(kCap2, "644"),
  });
  for (const auto& line : kUdevTail) out += line + '\n';
  return out;
}

std::string removal_script() {
  // "-f" lets the script succeed when the rule file is already gone, so it can be run twice.
  std::string out = join_lines({
      "set -e",
      util::format("rm -f {}", kRuleFile),
      "# Restore stock NVIDIA perms now, not on next reboot.",
      "# cap1 is root-only (0400) by default; cap2 is world-",
      "# readable (0444). Setting explicitly so the revert is",
      "# immediate and doesn't rely on udev re-firing.",
      chmod_line(kCap1, "400"),
      chmod_line(kCap2, "444"),
  });
  for (const auto& line : kUdevTail) out += line + '\n';
  return out;
}

std::string pkexec_failure(std::string_view label, int code) {
  std::string_view hint;
  if (code == 126) hint = " (you cancelled the password prompt)";
  // pkexec answers 127 when it could not authorise (no agent, not allowed),
  // but the shell also ends with 127 when a command of the script is missing.
  if (code == 127)
    hint = " (not authorised or no graphical pkexec agent running, or a command of the script was not found)";
  return util::format("{} failed: pkexec exited {}{}", label, code, hint);
}

util::Status run_via_pkexec(const Host& host, const std::string& script, std::string_view label) {
  auto pkexec = find_pkexec(host);
  if (!pkexec) return util::err(std::string(kNoPkexec));

  // The standard streams are ours (a text-mode agent prompts on the
  // terminal, so the child also stays in our process group); nothing else
  // of ours reaches the child.
  process::Spec spec;
  // The shell by absolute path: pkexec resolves a bare name on the caller's
  // PATH, and a directory there that a sandboxed tool can write would turn
  // its planted `sh` into a root shell.
  spec.argv = {pkexec->string(), "/bin/sh", "-c", script};
  spec.env = process::current_environment();
  spec.fds = {{0, 0}, {1, 1}, {2, 2}};
  spec.group = process::Group::Same;
  auto child = process::spawn(spec);
  if (!child.ok())
    return util::err(util::format("pkexec spawn failed: {}", std::strerror(child.error().error_number)));
  process::ExitStatus exit = child.value().wait();
  if (exit.success()) return {};
  // A child ended by a signal is reported as -1, which matches neither hint: the message stops at
  // "pkexec exited -1".
  return util::err(pkexec_failure(label, exit.signal ? -1 : exit.code));
}

util::Result<GpuCapStatus> enable(const Host& host) {
  // Checked first, so a host without the driver gets this error and no password prompt.
  if (!nvidia_present(host)) return util::err(std::string(kNoDriver));
  auto done = run_via_pkexec(host, install_script(), "installing udev rule");
  if (!done.ok()) return util::err(done.error());
  return status(host);
}

// Unlike enable, this does not ask for the driver, so a rule left behind after the driver is gone
// can still be removed.
util::Result<GpuCapStatus> disable(const Host& host) {
  auto done = run_via_pkexec(host, removal_script(), "removing udev rule");
  if (!done.ok()) return util::err(done.error());
  return status(host);
}

}  // namespace holvik::gpu_cap
