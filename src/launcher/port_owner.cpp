#include "launcher/port_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "state/read_file.hpp"
#include "util/format.hpp"

namespace holvik::launcher {

namespace {

// A host with tens of thousands of sockets still fits; beyond, the tables
// are not read whole and the port counts as someone else's.
constexpr size_t kTableCap = 32 * 1024 * 1024;
// Processes and descriptors looked at per check.
constexpr size_t kProcessCap = 65536;
constexpr size_t kDescriptorCap = 1 << 20;
constexpr char kListen[] = "0A";

std::optional<uint64_t> number(std::string_view text, int base) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The line's blank-separated fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

}  // namespace

std::vector<Listener> listeners(std::string_view table, uint16_t port) {
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode …",
  // an address as hexadecimal digits, a colon and the port in hexadecimal.
  std::vector<Listener> out;
  size_t start = table.find('\n');  // the heading
  while (start != std::string_view::npos && start < table.size()) {
    size_t end = table.find('\n', start + 1);
    std::string_view line = table.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    start = end;
    auto f = fields(line);
    if (f.size() < 10 || f[3] != kListen) continue;
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    auto local_port = number(f[1].substr(colon + 1), 16);
    auto inode = number(f[9], 10);
    if (local_port && *local_port == port && inode) out.push_back({*inode, std::string(f[1].substr(0, colon))});
  }
  return out;
}

std::vector<uint64_t> listening_sockets(std::string_view table, uint16_t port) {
  std::vector<uint64_t> out;
  for (const Listener& l : listeners(table, port)) out.push_back(l.inode);
  return out;
}

bool reaches(const Listener& l, Loopback family) {
  // The kernel writes each 32-bit word in the host's byte order (these
  // spellings are a little-endian machine's): 127.0.0.1 is 0100007F.
  std::string a = l.address;
  for (char& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  constexpr std::string_view kAny4 = "00000000", kLoop4 = "0100007F";
  constexpr std::string_view kAny6 = "00000000000000000000000000000000";
  constexpr std::string_view kLoop6 = "00000000000000000000000001000000";
  constexpr std::string_view kMappedLoop4 = "0000000000000000FFFF00000100007F";
  if (family == Loopback::V4) return a == kAny4 || a == kLoop4 || a == kAny6 || a == kMappedLoop4;
  return a == kAny6 || a == kLoop6;
}

PortCheck check_port(std::string_view tcp, std::string_view tcp6, uint16_t port, const std::set<uint64_t>& ours) {
  std::vector<Listener> all = listeners(tcp, port);
  for (Listener& l : listeners(tcp6, port)) all.push_back(std::move(l));
  for (Loopback family : {Loopback::V4, Loopback::V6}) {
    bool mine = false, foreign = false;
    for (const Listener& l : all)
      if (reaches(l, family)) (ours.contains(l.inode) ? mine : foreign) = true;
    if (mine) return {foreign ? PortHolder::Other : PortHolder::Sandbox, family};
  }
  // Not listening yet: 127.0.0.1 taken by someone else is lost (a tool
  // told to listen there cannot); a squatter on [::1] alone is no reason to
  // give up, as the tool may still listen on 127.0.0.1.
  for (const Listener& l : all)
    if (reaches(l, Loopback::V4)) return {PortHolder::Other, Loopback::V4};
  return {PortHolder::Nobody, Loopback::V4};
}

std::set<uint64_t> sockets_of_pid_namespace(uint64_t pid_namespace) {
  std::set<uint64_t> out;
  Dir proc(::opendir("/proc"));
  if (!proc) return out;
  size_t processes = 0, descriptors = 0;
  while (dirent* e = ::readdir(proc.get())) {
    if (!number(e->d_name, 10)) continue;
    if (++processes > kProcessCap) break;
    struct stat ns {};
    std::string base = util::format("/proc/{}", e->d_name);
    if (::stat((base + "/ns/pid").c_str(), &ns) != 0 || ns.st_ino != pid_namespace) continue;
    Dir fds(::opendir((base + "/fd").c_str()));
    if (!fds) continue;
    while (dirent* fd = ::readdir(fds.get())) {
      if (fd->d_name[0] == '.') continue;
      if (++descriptors > kDescriptorCap) return out;
      char target[64];
      ssize_t n = ::readlinkat(::dirfd(fds.get()), fd->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view link(target, static_cast<size_t>(n));
      if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
      if (auto inode = number(link.substr(8, link.size() - 9), 10)) out.insert(*inode);
    }
  }
  return out;
}

PortCheck check_port(uint16_t port, uint64_t pid_namespace) {
  std::string tables[2];
  const char* names[2] = {"/proc/net/tcp", "/proc/net/tcp6"};
  for (int i = 0; i < 2; ++i) {
    auto text = state::read_regular_file(names[i], kTableCap);
    if (!text.ok()) return {PortHolder::Other, Loopback::V4};  // cannot tell: not ours
    if (text.value()) tables[i] = std::move(*text.value());   // else: no IPv6 on this host
  }
  if (listeners(tables[0], port).empty() && listeners(tables[1], port).empty()) return {};
  return check_port(tables[0], tables[1], port, sockets_of_pid_namespace(pid_namespace));
}

PortHolder port_holder(uint16_t port, uint64_t pid_namespace) { return check_port(port, pid_namespace).holder; }

}  // namespace holvik::launcher
