/*
 * Gives a download a plain file name, claims that name in a folder and fills the file.
 * safe_download_name reduces a suggestion to one path component, reserve_free_name creates an
 * empty file under it or a numbered variant, and copy_file_into writes through the open
 * descriptor. unlink_reserved takes the name back while it still leads to that same file.
 */
#include "shell/download_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/format.hpp"

namespace holvik::shell {
namespace {

// Leaves room for the longest suffix: 200 bytes plus " (999)" is 206, under the usual 255-byte
// limit for a file name.
constexpr size_t kMaxNameBytes = 200;
constexpr int kMaxSuffix = 999;

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == ' ' || c == '(' || c == ')';
}

// "report.json" -> "report (3).json"; a name without an extension (or one
// that is only an extension) gets the number at its end.
std::string numbered(std::string_view name, int n) {
  // Only the last dot counts, so "a.tar.gz" becomes "a.tar (1).gz".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return util::format("{} ({})", name, n);
  return util::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  size_t slash = suggested.find_last_of('/');
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string out;
  // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores.
  for (char c : suggested) out += allowed(c) ? c : '_';
  // Leading dots go, so "../.profile" ends as "profile" and ".." ends as "download".
  size_t start = out.find_first_not_of(". ");
  out = start == std::string::npos ? std::string() : out.substr(start);
  // Cut before trimming, because the cut itself can leave a space at the end.
  if (out.size() > kMaxNameBytes) out.resize(kMaxNameBytes);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? std::string("download") : out;
}

std::string download_folder(const char* xdg_download_dir, std::string_view home) {
  // An unset, empty or relative value falls back to the home folder.
  if (xdg_download_dir && *xdg_download_dir == '/') return xdg_download_dir;
  std::string folder(home);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "Downloads";
}

util::Result<ReservedFile> reserve_free_name(int folder_fd, std::string_view name) {
  for (int n = 0; n <= kMaxSuffix; ++n) {
    std::string candidate = n == 0 ? std::string(name) : numbered(name, n);
    // O_EXCL makes the check and the creation one step, so two downloads cannot claim the same
    // name. A symbolic link there also counts as taken.
    int fd = ::openat(folder_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return ReservedFile{util::UniqueFd(fd), std::move(candidate)};
    if (errno != EEXIST) return util::err(util::format("create {}: {}", candidate, util::os_error_text(errno)));
  }
  return util::err(util::format("no free name for {} in the Downloads folder", name));
}

util::Status copy_file_into(int from, int to, uint64_t cap) {
  char buf[64 * 1024];
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::err(util::format("read the download: {}", util::os_error_text(errno)));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Checked before writing, so the target never receives more than cap bytes; exactly cap is
    // accepted. On an error, earlier chunks stay in the target.
    if (total > cap) return util::err(util::format("the download is larger than {} bytes", cap));
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return util::err(util::format("write the download: {}", util::os_error_text(errno)));
      done += w;
    }
  }
  if (::fsync(to) != 0) return util::err(util::format("write the download: {}", util::os_error_text(errno)));
  return {};
}

void unlink_reserved(int folder_fd, const ReservedFile& file) {
  struct stat ours {}, named {};
  if (::fstat(file.fd.get(), &ours) != 0) return;
  if (::fstatat(folder_fd, file.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  // Device and inode together identify the file, so one that has since replaced ours under this
  // name is left alone.
  if (ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) ::unlinkat(folder_fd, file.name.c_str(), 0);
}

}  // namespace holvik::shell
