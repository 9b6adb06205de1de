#pragma once
// Whose listener answers on a loopback port.
//
// In the shared network every sandbox (and every local program) can listen
// on the host's loopback first: a port that accepts connections proves
// nothing about who answers there. A web tool's page, which carries the
// session's secret token, is opened only when every listener on its port is
// a socket held by a process of the session's own sandbox: the listeners
// come from the kernel's socket tables (/proc/net/tcp and tcp6, by socket
// inode), the holders from the descriptors of the processes in the
// sandbox's PID namespace.
//
// Any address counts, not just 127.0.0.1: "localhost" may reach ::1 first,
// and a listener on the wildcard address answers loopback too.
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

namespace holvik::launcher {

enum class PortHolder {
  Nobody,   // no listener on the port (yet)
  Sandbox,  // every listener is the sandbox's
  Other,    // at least one listener belongs to someone else
};

// The socket inodes of the listening sockets on `port` in one socket
// table's text (the format of /proc/net/tcp and /proc/net/tcp6).
std::vector<uint64_t> listening_sockets(std::string_view table, uint16_t port);

// The socket inodes held open by the processes whose PID namespace has the
// inode `pid_namespace`.
std::set<uint64_t> sockets_of_pid_namespace(uint64_t pid_namespace);

// Reads the socket tables and the sandbox's descriptors once.
PortHolder port_holder(uint16_t port, uint64_t pid_namespace);

}  // namespace holvik::launcher
