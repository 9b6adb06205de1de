/*
 * Maps loopback TCP connections to process ids by running lsof and comparing its connection names
 * with the expected address pair. The single and the batch lookup share the same needle, lsof run
 * and line walker, so they read the output alike. An empty answer covers both "not listed" and
 * "lsof gave no usable output", and callers cannot tell these apart. The ancestry check is a
 * separate step that takes a pid and follows its parents.
 */
#include "network/peer_pid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_map>

#include "process/parent.hpp"
#include "process/run.hpp"
#include "util/format.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::network::peer_pid {
namespace {

// Decimal u32 with an optional leading '+'.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so v cannot wrap: it is at most 4294967295 before the next step,
    // and ten times that plus 9 fits in 64 bits. "4294967296" is refused here.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

bool is_loopback(const asio::ip::address& address) {
  return address.is_v6() ? address.to_v6() == asio::ip::address_v6::loopback() : address.to_v4().to_bytes()[0] == 127;
}

std::string needle_for(const asio::ip::tcp::endpoint& peer, uint16_t local_port) {
  if (peer.address().is_v4())
    return util::format("{}:{}->127.0.0.1:{}", peer.address().to_string(), peer.port(), local_port);
  // The peer's address is not looked at here, so whoever calls find_in_lsof_output directly must
  // have made sure that an IPv6 peer is ::1.
  return util::format("[::1]:{}->[::1]:{}", peer.port(), local_port);
}

std::optional<std::string> run_lsof(std::chrono::milliseconds time_limit) {
  // -n and -P keep addresses and ports numeric; with host or service names the output would not
  // equal the needle.
  auto run = process::run({"/usr/bin/lsof", "-nP", "-iTCP", "-sTCP:ESTABLISHED", "-Fpn"},
                          {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                          {.time_limit = time_limit, .output_cap = kLsofOutputCap});
  if (!run.succeeded()) return std::nullopt;
  return util::lossy_utf8(run.out);
}

// Calls found(pid, name) for each connection name ("n" line) in lsof's
// "-Fpn" output that follows a valid process line, until found answers true.
template <class Fn>
void for_each_connection(std::string_view output, Fn&& found) {
  std::optional<uint32_t> current;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('p')) {
      // An unreadable process line clears the pid, so the names below it are not credited to the
      // process before.
      current = parse_u32(util::trim_unicode(line.substr(1)));
    } else if (line.starts_with('n') && current) {
      if (found(*current, line.substr(1))) return;
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<uint32_t> find_in_lsof_output(std::string_view output, const asio::ip::tcp::endpoint& peer,
                                            uint16_t local_port) {
  const std::string needle = needle_for(peer, local_port);
  std::optional<uint32_t> match;
  // The whole name must be the pair: a part of it could be another
  // connection whose port merely starts with the same digits.
  for_each_connection(output, [&](uint32_t pid, std::string_view name) {
    if (name == needle) match = pid;
    return match.has_value();
  });
  return match;
}

std::optional<uint32_t> peer_pid_for_loopback_tcp(const asio::ip::tcp::endpoint& peer, uint16_t local_port,
                                                  std::chrono::milliseconds time_limit) {
  // Tested before lsof runs, so a remote peer does not cost a process.
  if (!is_loopback(peer.address())) return std::nullopt;
  auto output = run_lsof(time_limit);
  if (!output) return std::nullopt;
  return find_in_lsof_output(*output, peer, local_port);
}

std::vector<std::optional<uint32_t>> peer_pids_for_loopback_tcp(const std::vector<asio::ip::tcp::endpoint>& peers,
                                                                uint16_t local_port,
                                                                std::chrono::milliseconds time_limit) {
  std::vector<std::optional<uint32_t>> out(peers.size());
  // The needle of each loopback peer; others stay nobody.
  std::unordered_map<std::string, std::vector<size_t>> wanted;
  // Equal peers share one needle, and its list of indices lets one match fill all their places.
  for (size_t i = 0; i < peers.size(); ++i)
    if (is_loopback(peers[i].address())) wanted[needle_for(peers[i], local_port)].push_back(i);
  if (wanted.empty()) return out;
  auto output = run_lsof(time_limit);
  if (!output) return out;
  // One pass; the first process holding a pair answers for it, as when a
  // single connection is looked up.
  for_each_connection(*output, [&](uint32_t pid, std::string_view name) {
    auto it = wanted.find(std::string(name));
    if (it != wanted.end()) {
      for (size_t i : it->second) out[i] = pid;
      // Erasing the needle keeps a later process from overwriting the answer, and ends the walk
      // once nothing is wanted.
      wanted.erase(it);
    }
    return wanted.empty();
  });
  return out;
}

bool pid_descends_from(uint32_t pid, uint32_t ancestor) {
  if (pid == ancestor) return true;
  for (int step = 0; step < kMaxAncestry; ++step) {
    auto parent = process::parent_of(pid);
    if (!parent) return false;
    // Compared before the test for 0 and 1, so an ancestor of 1 can still match.
    if (*parent == ancestor) return true;
    // A process that is its own parent would otherwise repeat until the step limit.
    if (*parent < 2 || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

}  // namespace holvik::network::peer_pid
