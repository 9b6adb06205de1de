#pragma once
// Which process is on the other end of a loopback TCP connection, and whether
// it descends from a given process. Used by the browser bridge to admit only
// the sandboxed browser's own processes.
//
// Every doubt is a "no": a non-loopback peer, lsof missing, failing, slow or
// talking too much, no exact match for the connection, an unreadable /proc
// entry, a chain that is too long or reaches process 0 or 1.
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace holvik::network::peer_pid {

inline constexpr std::chrono::milliseconds kLookupTimeLimit{5000};
inline constexpr size_t kLsofOutputCap = 16 * 1024 * 1024;
inline constexpr int kMaxAncestry = 64;

// The process holding the client end of a loopback connection to
// local_port, found with /usr/bin/lsof. Blocking.
std::optional<uint32_t> peer_pid_for_loopback_tcp(const asio::ip::tcp::endpoint& peer, uint16_t local_port,
                                                  std::chrono::milliseconds time_limit = kLookupTimeLimit);

// The same for many connections at once, with one run of lsof: the answer
// for each peer, in order. Blocking.
std::vector<std::optional<uint32_t>> peer_pids_for_loopback_tcp(const std::vector<asio::ip::tcp::endpoint>& peers,
                                                                uint16_t local_port,
                                                                std::chrono::milliseconds time_limit = kLookupTimeLimit);

// The process in lsof's "-Fpn" output that holds exactly the connection from
// peer to local_port (the whole address pair compared, not a part of it).
std::optional<uint32_t> find_in_lsof_output(std::string_view output, const asio::ip::tcp::endpoint& peer,
                                            uint16_t local_port);

// True when pid is ancestor or its parent chain reaches ancestor within 64
// steps. Blocking (reads /proc).
bool pid_descends_from(uint32_t pid, uint32_t ancestor);

}  // namespace holvik::network::peer_pid
