// Who holds a port: the socket tables as the kernel writes them, and this
// very process standing in for a sandbox's (its PID namespace holds the
// listener).
#include "launcher/port_owner.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/unique_fd.hpp"

namespace holvik::launcher {
namespace {

constexpr char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:22B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4101 1 0 100 0 0 10 0\n"
    "   1: 00000000:22B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4102 1 0 100 0 0 10 0\n"
    "   2: 0100007F:22B8 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 4103 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:22B9 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4104 1 0 100 0 0 10 0\n"
    "   4: 0100007F:22B8 00000000:0000 0A 00000000:00000000\n";
constexpr char kTcp6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:22B8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 6101 1 0 100 0 0 10 0\n";

TEST(PortOwner, ListenersComeFromTheTables) {
  struct Case {
    const char* name;
    const char* table;
    uint16_t port;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      // Loopback and the wildcard both answer; a connection and another
      // port do not count; a cut line is skipped.
      {"IPv4 listeners on 8888", kTcp, 8888, {4101, 4102}},
      {"another port", kTcp, 8889, {4104}},
      {"nothing there", kTcp, 9000, {}},
      {"IPv6 loopback", kTcp6, 8888, {6101}},
      {"heading only", "  sl  local_address rem_address   st\n", 8888, {}},
      {"empty", "", 8888, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listening_sockets(c.table, c.port), c.want) << c.name;
}

TEST(PortOwner, ThisProcessHoldsItsOwnListener) {
  util::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);
  struct stat ns {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
  // Bound but not listening: nobody answers yet.
  EXPECT_EQ(port_holder(port, ns.st_ino), PortHolder::Nobody);
  ASSERT_EQ(::listen(s.get(), 1), 0);
  struct stat sock {};
  ASSERT_EQ(::fstat(s.get(), &sock), 0);
  EXPECT_TRUE(sockets_of_pid_namespace(ns.st_ino).contains(sock.st_ino));
  EXPECT_EQ(port_holder(port, ns.st_ino), PortHolder::Sandbox);
  // Seen from any other PID namespace, the same listener is someone else's.
  EXPECT_EQ(port_holder(port, ns.st_ino + 1), PortHolder::Other);
}

}  // namespace
}  // namespace holvik::launcher
