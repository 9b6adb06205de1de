/*
 * Reads a process's whole status text into memory, then goes through it line by line to the PPid
 * field; a failure at any step gives an empty result.
 */
#include "process/parent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "util/format.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::process {
namespace {

constexpr size_t kStatusCap = 64 * 1024;

std::optional<uint32_t> parse_pid(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit without an error, so end is compared too: "12x" is
  // refused rather than read as 12.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> read_small_file(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Text over the cap is refused whole, never returned cut short.
    if (out.size() > kStatusCap) return std::nullopt;
  }
}

}  // namespace

std::optional<uint32_t> parent_of(uint32_t pid) {
  auto status = read_small_file(util::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  std::string_view text(*status);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Trimming removes the tab after the colon, which from_chars would not skip. A malformed value
    // ends the search with an empty result.
    if (line.starts_with("PPid:")) return parse_pid(util::trim_unicode(line.substr(5)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace holvik::process
