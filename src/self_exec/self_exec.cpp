/*
 * Opens the running executable once per process and hands it out as a descriptor or a path;
 * init_self_exec has to finish before other threads call the readers, which look at g_fd without
 * synchronising.
 */
#include "self_exec/self_exec.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::self_exec {
namespace {
std::once_flag g_once;
int g_fd = -1;

std::optional<std::string> read_exe_link() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return target.native();
}
}  // namespace

void init_self_exec() {
  std::call_once(g_once, [] {
    int fd = ::open("/proc/self/exe", O_PATH | O_CLOEXEC);
    if (fd >= 0) g_fd = fd;
  });
}

std::optional<int> exe_fd() {
  if (g_fd < 0) return std::nullopt;
  return g_fd;
}

util::Result<std::string> helper_path() {
  // The pid is spelled out because /proc/self would mean whichever process opens the path; the
  // path works only while this process lives and keeps g_fd open.
  if (g_fd >= 0) return util::format("/proc/{}/fd/{}", ::getpid(), g_fd);
  if (auto target = read_exe_link()) return *target;
  return util::err(util::format("resolve holvik helper exe: {}", std::strerror(errno)));
}

bool binary_was_replaced() {
  auto target = read_exe_link();
  if (!target) return false;
  std::string text = util::lossy_utf8(*target);
  // Linux appends this to the link's target once the running file is unlinked.
  static constexpr std::string_view kSuffix = " (deleted)";
  return text.size() >= kSuffix.size() && text.compare(text.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace holvik::self_exec
