// Report files: naming, composing, writing, pruning, listing, reading and
// deleting. The page hands paths back to us; they are honoured only when
// they resolve inside the crash directory. Every file is opened without
// following a final symbolic link and without blocking, and only regular
// files up to a fixed size are read, so that a FIFO, a device or a huge file
// named like a report cannot hang or exhaust start-up.
#include "crash_reporter/crash_files.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "crash_reporter/report_text.hpp"
#include "util/unique_fd.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::crash_reporter::detail {

using util::DirStream;
using util::UniqueFd;
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHeading = "=== panic message ===";
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

struct StringSink {
  std::string& text;
  void put(std::string_view piece) { text.append(piece); }
};

std::string os_error(int err) { return std::strerror(err); }

// The whole content of an open regular file, at most kMaxReportBytes.
util::Result<std::string> read_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::err(os_error(errno));
  if (S_ISDIR(st.st_mode)) return util::err(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return util::err(std::string("not a regular file"));
  if (st.st_size > static_cast<off_t>(kMaxReportBytes))
    return util::err(util::format("file is larger than {} bytes", kMaxReportBytes));
  std::string data;
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      // The file grew after fstat; allow it up to the cap, never beyond.
      if (data.size() > kMaxReportBytes)
        return util::err(util::format("file is larger than {} bytes", kMaxReportBytes));
      data.resize(std::min(data.size() * 2, kMaxReportBytes + 1));
    }
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(os_error(errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

std::string preview_of_entry(int dir_fd, const char* name) {
  // Look before opening: opening a device or FIFO can have effects of its
  // own. The descriptor is checked again, in case the entry changed between.
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return kUnreadable;
  UniqueFd fd(::openat(dir_fd, name, kReadFlags));
  if (!fd) return kUnreadable;
  auto data = read_regular(fd.get());
  if (!data.ok()) return kUnreadable;
  return preview_of(data.value());
}

struct Entry {
  std::string name;
  uint64_t timestamp;
};

// The entries that pass the name rule, in the directory's own order.
std::vector<Entry> report_entries(DIR* dir) {
  std::vector<Entry> out;
  while (struct dirent* e = ::readdir(dir)) {
    if (auto ts = report_timestamp(e->d_name)) out.push_back(Entry{e->d_name, *ts});
  }
  return out;
}

void newest_first(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.timestamp > b.timestamp; });
}

void prune(const CrashDir& dir, uint64_t now_secs) {
  DirStream stream(::opendir(dir.path.c_str()));
  if (!stream) return;
  int dir_fd = ::dirfd(stream.get());
  std::vector<Entry> keep;
  for (Entry& e : report_entries(stream.get())) {
    uint64_t age = now_secs > e.timestamp ? now_secs - e.timestamp : 0;
    // unlinkat without AT_REMOVEDIR never removes a directory named like a report.
    if (age > kMaxAgeSecs)
      (void)::unlinkat(dir_fd, e.name.c_str(), 0);
    else
      keep.push_back(std::move(e));
  }
  if (keep.size() <= kMaxReports) return;
  newest_first(keep);
  for (size_t i = kMaxReports; i < keep.size(); ++i)
    (void)::unlinkat(dir_fd, keep[i].name.c_str(), 0);
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Resolves the given path and the crash directory and checks containment;
// answers the directory, opened, and the path relative to it ("." for the
// directory itself), or the error text.
struct Resolved {
  UniqueFd dir_fd;
  fs::path relative;
};
util::Result<Resolved> resolve_inside(const CrashDir& dir, std::string_view given,
                                      std::string_view failure_prefix) {
  if (given.find('\0') != std::string_view::npos)
    return util::err(util::format("canonicalize: {}", "path contains a NUL byte"));
  std::error_code ec;
  fs::path path = fs::canonical(fs::path(std::string(given)), ec);
  if (ec) return util::err(util::format("canonicalize: {}", ec.message()));
  if (!dir.usable()) return util::err(util::format("dir canonicalize: {}", dir.refusal));
  fs::path root = fs::canonical(dir.path, ec);
  if (ec) return util::err(util::format("dir canonicalize: {}", ec.message()));
  if (!within(path, root)) return util::err(std::string("path is outside crash directory"));
  Resolved out{UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
               path.lexically_relative(root)};
  if (!out.dir_fd) return util::err(util::format("{}{}", failure_prefix, os_error(errno)));
  if (out.relative.empty()) out.relative = ".";
  return out;
}

}  // namespace

std::optional<uint64_t> report_timestamp(std::string_view name) {
  constexpr std::string_view kPrefix = "crash-", kSuffix = ".txt";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix) || !util::is_valid_utf8(name))
    return std::nullopt;
  std::string_view middle =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::string_view digits = middle.substr(0, middle.find('-'));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string report_file_name(uint64_t secs, uint32_t nanos, uint64_t pid) {
  std::string name;
  StringSink sink{name};
  put_file_name(sink, secs, nanos, pid);
  return name;
}

std::string preview_of(std::string_view text) {
  if (!util::is_valid_utf8(text)) return kUnreadable;
  // Some line must begin with the heading...
  if (!text.starts_with(kHeading) &&
      text.find("\n" + std::string(kHeading)) == std::string_view::npos)
    return kUnreadable;
  // ...and the preview is the line after its first occurrence that ends the line.
  std::string marker = std::string(kHeading) + "\n";
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return kUnreadable;
  std::string_view rest = text.substr(at + marker.size());
  if (rest.empty()) return kUnreadable;
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

  size_t chars = 0, cut = line.size();
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == kPreviewChars) {
      cut = i;
      break;
    }
    ++chars;
  }
  if (cut == line.size()) return std::string(line);
  return std::string(line.substr(0, cut)) + "\u2026";
}

std::vector<CrashReport> pending_crashes_in(const CrashDir& dir, uint64_t now_secs) {
  if (!dir.usable()) return {};
  prune(dir, now_secs);

  DirStream stream(::opendir(dir.path.c_str()));
  if (!stream) return {};
  std::vector<Entry> entries = report_entries(stream.get());
  newest_first(entries);
  std::vector<CrashReport> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    out.push_back(CrashReport{util::lossy_utf8((dir.path / e.name).native()), e.timestamp,
                              preview_of_entry(::dirfd(stream.get()), e.name.c_str())});
  }
  return out;
}

util::Result<std::string> read_crash_in(const CrashDir& dir, std::string_view path) {
  auto resolved = resolve_inside(dir, path, "read: ");
  if (!resolved.ok()) return util::err(std::move(resolved).error());
  struct stat st {};
  if (::fstatat(resolved->dir_fd.get(), resolved->relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return util::err(std::string("read: not a regular file"));
  UniqueFd fd(::openat(resolved->dir_fd.get(), resolved->relative.c_str(), kReadFlags));
  if (!fd) return util::err(util::format("read: {}", os_error(errno)));
  auto data = read_regular(fd.get());
  if (!data.ok()) return util::err(util::format("read: {}", data.error()));
  if (!util::is_valid_utf8(data.value()))
    return util::err(std::string("read: stream did not contain valid UTF-8"));
  return std::move(data).value();
}

util::Status delete_crash_in(const CrashDir& dir, std::string_view path) {
  auto resolved = resolve_inside(dir, path, "delete: ");
  if (!resolved.ok()) return util::err(std::move(resolved).error());
  // Plain unlink: a directory inside the crash directory is never removed.
  if (::unlinkat(resolved->dir_fd.get(), resolved->relative.c_str(), 0) != 0)
    return util::err(util::format("delete: {}", os_error(errno)));
  return {};
}

std::string compose_report(const ReportHeader& header, std::string_view description,
                           std::string_view backtrace) {
  std::string text;
  text.reserve(2048);
  StringSink sink{text};
  put_head(sink, header.secs, header.nanos, header.pid, header.thread_name);
  text.append(description);
  text += '\n';
  text.append(kBacktraceHeading);
  text.append(backtrace);
  text += '\n';
  text.append(kPrivacyNote);
  return text;
}

std::string capture_backtrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out;
  StringSink sink{out};
  auto demangled = [](StringSink& to, const char* symbol) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
    to.put(status == 0 && name ? name.get() : symbol);
  };
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    put_frame(sink, static_cast<unsigned>(i), frames[i], demangled);
  }
  return out;
}

util::Result<fs::path> write_report(const CrashDir& dir, std::string_view description) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ReportHeader header;
  if (now.tv_sec >= 0) {
    header.secs = static_cast<uint64_t>(now.tv_sec);
    header.nanos = static_cast<uint32_t>(now.tv_nsec);
  }
  header.pid = static_cast<uint64_t>(::getpid());
  fs::path path = dir.path / report_file_name(header.secs, header.nanos, header.pid);
  char thread[64] = {};
  if (::pthread_getname_np(::pthread_self(), thread, sizeof thread) == 0)
    header.thread_name = thread;
  std::string text = compose_report(header, description, capture_backtrace());

  auto fallback = [&](std::string_view cause) {
    return util::err(util::format("{}{}: {}", kFallbackPrefix, path, cause));
  };
  if (!dir.usable()) return fallback(dir.refusal);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fallback(os_error(errno));
  util::write_fully(fd.get(), text);  // a short write leaves a partial report; nothing better to do
  return path;
}

}  // namespace holvik::crash_reporter::detail
