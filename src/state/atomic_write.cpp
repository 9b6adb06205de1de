/*
 * Replaces a file's content through a temporary sibling and a rename, and sweeps up the siblings
 * that killed writes leave behind. Writer and sweep depend on one name pattern:
 * write_atomic_secure builds it and temp_file_writer takes it apart, so a change to one needs the
 * same change in the other. The writer's helpers pass failures up as error numbers, which become
 * text in write_atomic_secure, whereas the sweep skips what it cannot open, inspect or delete.
 */
#include "state/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"
#include "state/path_parts.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::state {

using util::UniqueFd;
using util::os_error_text;
namespace {

__extension__ typedef unsigned __int128 u128;

// std::to_string has no overload for this type. The do-while turns 0 into "0" rather than an empty
// string, which all_digits would reject.
std::string decimal(u128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

// Nanoseconds since the Unix epoch; 0 when the clock reads earlier.
u128 epoch_nanos() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<u128>(ts.tv_sec) * 1000000000u + static_cast<u128>(ts.tv_nsec);
}

util::Status os_error(int error_number) { return util::err(os_error_text(error_number)); }

// Removes the temporary file unless the rename consumed it.
class TempFile {
 public:
  TempFile(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  // Must run while dir_fd_ is still open, as the class only borrows that descriptor.
  ~TempFile() {
    if (!name_.empty()) (void)unlinkat(dir_fd_, name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void release() { name_.clear(); }

 private:
  int dir_fd_;
  std::string name_;
};

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Zero progress becomes an error, since retrying could loop for ever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

util::Status write_atomic_secure(const std::filesystem::path& target, std::string_view bytes) {
  auto parent = parent_of(target);
  if (!parent) return util::err("write_atomic_secure: path has no parent");
  auto name = file_name_of(target);
  if (!name) return util::err("write_atomic_secure: path has no file name");
  std::string temp_name =
      util::format("{}.tmp.{}.{}", util::lossy_utf8(*name), decimal(epoch_nanos()), getpid());

  // Every step works relative to one handle on the directory, so the
  // temporary file, the rename and the clean-up all meet the same directory
  // even if its path changes meanwhile. O_PATH needs no read permission.
  std::filesystem::path dir = parent->empty() ? std::filesystem::path(".") : *parent;
  UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return os_error(errno);

  UniqueFd file(::openat(dir_fd.get(), temp_name.c_str(),
                         O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!file) return os_error(errno);
  // Guarded only once creation has succeeded, so a file that already had this name is not deleted.
  // Declared after dir_fd, it is destroyed first and still finds the directory open.
  TempFile temp(dir_fd.get(), temp_name);

  if (int e = write_all(file.get(), bytes)) return os_error(e);
  // The content must reach the device before the rename; the other order could leave a truncated
  // target after a power cut.
  if (::fsync(file.get()) != 0) return os_error(errno);
  if (int e = file.close()) return os_error(e);
  if (::renameat(dir_fd.get(), temp_name.c_str(), dir_fd.get(), name->c_str()) != 0)
    return os_error(errno);
  temp.release();

  // Make the rename itself durable; a failure here changes nothing for the
  // caller, the new content is in place.
  UniqueFd dir_sync(::openat(dir_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_sync) (void)::fsync(dir_sync.get());
  return {};
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The writer's process id when `entry` is "<name>.tmp.<digits>.<digits>".
std::optional<long> temp_file_writer(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name)) return std::nullopt;
  entry.remove_prefix(name.size());
  if (!entry.starts_with(".tmp.")) return std::nullopt;
  entry.remove_prefix(5);
  size_t dot = entry.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // With entry "state.json.tmp.17.42" and name "state.json", "17.42" is left here and the answer
  // is 42. A further dot would land in pid and fail all_digits; the limit of nine digits keeps the
  // value within a 32-bit pid_t.
  std::string_view nanos = entry.substr(0, dot), pid = entry.substr(dot + 1);
  if (!all_digits(nanos) || !all_digits(pid) || pid.size() > 9) return std::nullopt;
  long value = 0;
  for (char c : pid) value = value * 10 + (c - '0');
  return value;
}

// Signal 0 only tests for existence, and EPERM means the process exists but may not be signalled.
// The check for pid > 0 keeps kill from addressing a process group.
bool running(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

size_t remove_stale_temp_files(const std::filesystem::path& dir, std::initializer_list<std::string_view> names,
                               std::chrono::seconds age) {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return 0;
  DIR* listing = ::fdopendir(::dup(dir_fd.get()));
  if (!listing) return 0;
  const time_t now = ::time(nullptr);
  size_t removed = 0;
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(listing)) {
    std::string_view entry = e->d_name;
    for (std::string_view name : names) {
      auto pid = temp_file_writer(entry, name);
      if (!pid) continue;
      struct stat st{};
      if (::fstatat(dir_fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) break;
      bool old = now - st.st_mtime > static_cast<time_t>(age.count());
      // This process's own files are spared at any age, as one of its writes may be under way.
      if (*pid != getpid() && (!running(*pid) || old)) doomed.emplace_back(entry);
      break;
    }
  }
  ::closedir(listing);
  // Deleted only after the listing is closed, so the directory does not change under readdir.
  for (const auto& name : doomed)
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) ++removed;
  return removed;
}

}  // namespace holvik::state
