// Where an environment's overlay directories lie, and how they are removed.
//
// The overlay's upper and work directories hold whatever the sandboxed tool
// wrote, so removal treats the tree as hostile: it works relative to open
// directory handles, never follows a symbolic link, and never leaves the
// tree it was given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "environment/store.hpp"
#include "state/path_parts.hpp"
#include "util/format.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::environment {

namespace fs = std::filesystem;
using util::UniqueFd;

namespace {

// --- SipHash-1-3 with both keys zero ---

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void block(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t siphash13(const std::string& data) {
  SipState s;
  size_t full = data.size() / 8 * 8;
  auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(data[i])); };
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= byte(i + static_cast<size_t>(k)) << (8 * k);
    s.block(m);
  }
  uint64_t last = static_cast<uint64_t>(data.size() & 0xff) << 56;
  for (size_t i = full; i < data.size(); ++i) last |= byte(i) << (8 * (i - full));
  s.block(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The path's components without separators (a "." after a '/' skipped),
// then a running count of their lengths: equal paths by component give the
// same bytes whatever their separators.
std::string hash_input(std::string_view path) {
  std::string out;
  uint64_t counter = 0;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    bool skipped = c == "." && i > 0;
    if (!c.empty() && !skipped) {
      out.append(c);
      counter = counter + c.size();
      counter = (counter >> 2) | (counter << 62);
    }
    i = j + 1;
  }
  for (int k = 0; k < 8; ++k) out += static_cast<char>((counter >> (8 * k)) & 0xff);
  return out;
}

// Replaces each character outside [A-Za-z0-9_.-] by one '_', whatever its
// length in UTF-8.
std::string safe_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-' || c == '.');
    out += keep ? static_cast<char>(c) : '_';
    i += len;
  }
  return out;
}

// --- Removal ---

constexpr int kMaxDepth = 256;

struct RemoveError {
  std::string where;  // below the root; empty for the root itself
  int error_number = 0;
  std::string text;
};

// Gives the owner full access to a directory it owns, through the handle
// (race-free: the handle names this directory whatever its path does).
void open_up(int path_fd) {
  struct stat st {};
  if (::fstat(path_fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 0700) == 0700) return;
  std::string proc = util::format("/proc/self/fd/{}", path_fd);
  (void)::chmod(proc.c_str(), (st.st_mode & 07777) | 0700);
}

// Empties the directory behind path_fd (an O_PATH handle). `where` is its
// path relative to the root, for messages.
bool empty_dir(int path_fd, const std::string& where, int depth, RemoveError* error) {
  auto fail = [&](const std::string& at, int e) {
    *error = {at, e, {}};
    return false;
  };
  if (depth > kMaxDepth) {
    *error = {where, 0, util::format("directory tree deeper than {} levels", kMaxDepth)};
    return false;
  }
  open_up(path_fd);
  util::UniqueFd fd(::openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(where, errno);
  DIR* raw = ::fdopendir(fd.get());
  if (!raw) return fail(where, errno);
  (void)fd.release();  // the stream owns it now
  util::DirStream listing(raw);
  int dir_fd = ::dirfd(raw);

  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return fail(where, errno);

  for (const auto& name : names) {
    std::string child = where.empty() ? name : where + "/" + name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(child, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return fail(child, errno);
      if (!empty_dir(sub.get(), child, depth + 1, error)) return false;
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(child, errno);
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(child, errno);
    }
  }
  return true;
}

}  // namespace

std::string overlay_slug_for(const fs::path& folder) {
  std::string name = "folder";
  if (auto last = state::file_name_of(folder); last && util::is_valid_utf8(*last)) name = *last;
  uint64_t hash = siphash13(hash_input(folder.native()));
  return util::format("{}-{}", safe_name(name), [&] {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits(8, '0');
    uint32_t low = static_cast<uint32_t>(hash);
    for (int i = 7; i >= 0; --i, low >>= 4) digits[static_cast<size_t>(i)] = kHex[low & 15];
    return digits;
  }());
}

util::Status remove_tree(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::err(util::os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link (or anything else) standing at the root goes; what it points
    // to stays.
    if (::unlink(root.c_str()) != 0 && errno != ENOENT) return util::err(util::os_error_text(errno));
    return {};
  }
  UniqueFd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return util::err(util::os_error_text(errno));
  RemoveError error;
  if (!empty_dir(top.get(), "", 1, &error)) {
    std::string text = error.text.empty() ? util::os_error_text(error.error_number) : error.text;
    if (!error.where.empty()) text = util::format("{}: {}", util::lossy_utf8(error.where), text);
    return util::err(std::move(text));
  }
  if (::rmdir(root.c_str()) != 0 && errno != ENOENT) return util::err(util::os_error_text(errno));
  return {};
}

}  // namespace holvik::environment
