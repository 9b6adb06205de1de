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

// The family the page opens on, and whose listeners count: a squatter on
// the other family's loopback or on another address gets nothing and stops
// nothing; one a connection to the page's address could reach does.
TEST(PortOwner, ThePageOpensOnTheSandboxsFamilyAndOnlyItsListenersCount) {
  auto line4 = [](const char* addr, const char* inode) {
    return std::string("   0: ") + addr + ":22B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 " +
           inode + " 1 0 100 0 0 10 0\n";
  };
  const std::string head = "  sl  local_address rem_address   st\n";
  const std::string v4_loop = line4("0100007F", "1"), v4_any = line4("00000000", "2"),
                    v4_other = line4("0101A8C0", "3"), v6_loop = line4("00000000000000000000000001000000", "4"),
                    v6_any = line4("00000000000000000000000000000000", "5"),
                    v6_mapped = line4("0000000000000000FFFF00000100007F", "6");
  struct Case {
    const char* name;
    std::string tcp, tcp6;
    std::set<uint64_t> ours;
    PortHolder holder;
    Loopback family;
  } cases[] = {
      {"no listener", "", "", {}, PortHolder::Nobody, Loopback::V4},
      {"the sandbox on 127.0.0.1", v4_loop, "", {1}, PortHolder::Sandbox, Loopback::V4},
      {"a squatter on [::1] beside it", v4_loop, v6_loop, {1}, PortHolder::Sandbox, Loopback::V4},
      {"a squatter on another address", v4_loop + v4_other, "", {1}, PortHolder::Sandbox, Loopback::V4},
      {"a squatter on the wildcard", v4_loop + v4_any, "", {1}, PortHolder::Other, Loopback::V4},
      {"a squatter on the IPv6 wildcard", v4_loop, v6_any, {1}, PortHolder::Other, Loopback::V4},
      {"a squatter on the mapped address", v4_loop, v6_mapped, {1}, PortHolder::Other, Loopback::V4},
      {"the sandbox on [::1] only", "", v6_loop, {4}, PortHolder::Sandbox, Loopback::V6},
      {"the sandbox on [::1], a squatter on 127.0.0.1", v4_loop, v6_loop, {4}, PortHolder::Sandbox, Loopback::V6},
      {"the sandbox not yet, a squatter on 127.0.0.1", v4_loop, "", {}, PortHolder::Other, Loopback::V4},
      {"the sandbox not yet, a squatter on [::1]: wait", "", v6_loop, {}, PortHolder::Nobody, Loopback::V4},
      {"the sandbox not yet, a squatter elsewhere", v4_other, "", {}, PortHolder::Nobody, Loopback::V4},
  };
  for (const auto& c : cases) {
    PortCheck got = check_port(head + c.tcp, head + c.tcp6, 8888, c.ours);
    EXPECT_EQ(got.holder, c.holder) << c.name;
    if (got.holder == PortHolder::Sandbox) EXPECT_EQ(got.family, c.family) << c.name;
  }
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
