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
// A web tool's page is opened at the loopback address the sandbox listens
// on (127.0.0.1, else ::1), never at "localhost", which a browser may
// resolve to the other family, where anyone can listen on the same port.
// Every listener a connection to that address could reach (the address
// itself, the wildcard, an IPv4-mapped form) must be the sandbox's.
#include <cstdint>
#include <set>
#include <string>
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

// A listening socket: its inode and its local address as the table spells
// it (hexadecimal, 8 digits for IPv4, 32 for IPv6).
struct Listener {
  uint64_t inode = 0;
  std::string address;
};
std::vector<Listener> listeners(std::string_view table, uint16_t port);

enum class Loopback { V4, V6 };  // 127.0.0.1, ::1
// A connection to that loopback address can reach this listener.
bool reaches(const Listener& l, Loopback family);

struct PortCheck {
  PortHolder holder = PortHolder::Nobody;
  // The loopback address the sandbox listens on (127.0.0.1 first): the
  // page is opened there.
  Loopback family = Loopback::V4;
};
// From the tables' texts and the sandbox's sockets: the first family on
// which the sandbox listens decides; a foreign listener reachable through
// it makes the port someone else's. Without a listener of the sandbox's, a
// foreign one that 127.0.0.1 reaches does.
PortCheck check_port(std::string_view tcp, std::string_view tcp6, uint16_t port, const std::set<uint64_t>& ours);

// Reads the socket tables and the sandbox's descriptors once.
PortCheck check_port(uint16_t port, uint64_t pid_namespace);
PortHolder port_holder(uint16_t port, uint64_t pid_namespace);

}  // namespace holvik::launcher
