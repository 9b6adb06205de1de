/*
 * Works out what a sandboxed X client needs from a DISPLAY value, a socket table and an Xauthority
 * file. The functions share no state and do no I/O: callers pass the content in. Display numbers
 * from the first two go through one strict decimal parser, and cookie entries are read and
 * rewritten with a matching pair of length-prefixed field helpers.
 */
#include "sandbox/x11.hpp"

#include <charconv>
#include <cstdint>
#include <set>
#include <vector>

namespace holvik::sandbox::x11 {

namespace {

constexpr uint16_t kFamilyLocal = 256;
constexpr uint16_t kFamilyWild = 0xFFFF;
// More than any real display number; keeps the search bounded.
constexpr unsigned kMaxDisplay = 65535;

// At most five characters keep the value within unsigned, so the range check sees the true number:
// "65535" passes, "65536" does not. A sign, a space or trailing text fails too, since from_chars
// must consume the whole string.
std::optional<unsigned> digits(std::string_view s) {
  unsigned v = 0;
  if (s.empty() || s.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > kMaxDisplay) return std::nullopt;
  return v;
}

struct Entry {
  uint16_t family = 0;
  std::string_view address, number, name, data;
};

// Reads one length-prefixed field (a big-endian 16-bit length).
bool field(std::string_view& in, std::string_view& out) {
  if (in.size() < 2) return false;
  size_t len = (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
  // Checked before anything is cut, so a length that runs past the end fails with both views
  // untouched.
  if (in.size() < 2 + len) return false;
  out = in.substr(2, len);
  in.remove_prefix(2 + len);
  return true;
}

void put_field(std::string& out, std::string_view f) {
  out += static_cast<char>((f.size() >> 8) & 0xFF);
  out += static_cast<char>(f.size() & 0xFF);
  out += f;
}

}  // namespace

// "unix/:10.2" loses its prefix, has an empty host, and gives number 10 with screen ".2"; ":10."
// fails because an empty screen is not a number.
std::optional<LocalDisplay> local_display(std::string_view d) {
  if (d.starts_with("unix/")) d.remove_prefix(5);
  size_t colon = d.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = d.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  std::string_view rest = d.substr(colon + 1);
  size_t dot = rest.find('.');
  auto number = digits(rest.substr(0, dot));
  if (!number) return std::nullopt;
  LocalDisplay out{*number, {}};
  if (dot != std::string_view::npos) {
    if (!digits(rest.substr(dot + 1))) return std::nullopt;
    out.screen = std::string(rest.substr(dot));
  }
  return out;
}

unsigned free_display_number(std::string_view table, unsigned from) {
  // "Num RefCount Protocol Flags Type St Inode Path": an abstract name is
  // the last field, starting with '@'.
  constexpr std::string_view kPrefix = "@/tmp/.X11-unix/X";
  std::set<unsigned> taken;
  for (size_t start = 0; start < table.size();) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(start, end - start);
    start = end + 1;
    size_t at = line.rfind(' ');
    std::string_view name = at == std::string_view::npos ? line : line.substr(at + 1);
    if (name.starts_with(kPrefix))
      if (auto n = digits(name.substr(kPrefix.size()))) taken.insert(*n);
  }
  // Gaps count: with 10, 11 and 13 taken, a search from 10 answers 12.
  unsigned n = from;
  while (taken.contains(n) && n < kMaxDisplay) ++n;
  return n;
}

std::string display_cookies(std::string_view file, unsigned number, std::string_view hostname) {
  const std::string wanted = std::to_string(number);
  std::string out;
  while (!file.empty()) {
    if (file.size() < 2) return {};
    Entry e;
    e.family = static_cast<uint16_t>((static_cast<unsigned char>(file[0]) << 8) | static_cast<unsigned char>(file[1]));
    file.remove_prefix(2);
    // A truncated entry also discards the cookies collected so far: the result is all or nothing.
    if (!field(file, e.address) || !field(file, e.number) || !field(file, e.name) || !field(file, e.data)) return {};
    const bool this_host = e.family == kFamilyWild || (e.family == kFamilyLocal && e.address == hostname);
    const bool this_display = e.number.empty() || e.number == wanted;
    if (!this_host || !this_display) continue;
    // FF FF is kFamilyWild. The two empty fields that follow, 00 00 each, leave address and number
    // open, so the cookie still matches under the sandbox's different display number.
    out += static_cast<char>(0xFF);
    out += static_cast<char>(0xFF);
    put_field(out, "");
    put_field(out, "");
    put_field(out, e.name);
    put_field(out, e.data);
  }
  return out;
}

}  // namespace holvik::sandbox::x11
