// The browser bridge with real client processes: bash opens the connection
// through /dev/tcp, so the bridge has to find the real process with lsof and
// walk its real parent chain.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/test_network.hpp"
#include "network/browser_bridge.hpp"
#include "network/net_support.hpp"
#include "network/peer_pid.hpp"
#include "network/proxy.hpp"
#include "process/spawn.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace holvik::network::browser_bridge {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// A bash script run in its own process group, its standard input and output
// on pipes. It is killed (with its whole group) when dropped.
class Script {
 public:
  Script(const std::string& script, std::vector<std::string> env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    util::UniqueFd in_read(in[0]);
    in_.reset(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0) return;
    util::UniqueFd out_write(out[1]);
    out_.reset(out[0]);
    for (auto& v : process::current_environment()) env.push_back(std::move(v));
    auto child = process::spawn({.argv = {"/bin/bash", "-c", script},
                                 .env = std::move(env),
                                 .fds = {{0, in_read.get()}, {1, out_write.get()}, {2, 2}}});
    if (child.ok()) child_ = std::move(child.value());
  }
  uint32_t pid() const { return static_cast<uint32_t>(child_.pid()); }
  // Lets a script that waits with `read` go on.
  void go() { ASSERT_EQ(::write(in_.get(), "go\n", 3), 3); }
  // Everything it writes until it exits (or the limit passes).
  std::string output(std::chrono::milliseconds limit = 20s) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  util::UniqueFd in_, out_;
  process::ChildProcess child_;  // killed with its whole group when dropped
};

// Waits for "go", then sends $REQ to the port from a subshell (a child of the
// armed shell) and prints the first $WANT bytes of the answer, or what came
// before the connection closed.
const char* kSubshellClient = R"(read go
( exec 3<>/dev/tcp/127.0.0.1/$PORT || exit 1
  printf '%s' "$REQ" >&3
  head -c "$WANT" <&3 ) ; :)";

BrowserProxyBridgeHandle start_bridge(uint16_t proxy_port, const std::string& token, BridgeOptions options = {}) {
  auto r = start_browser_proxy_bridge(proxy_port, token, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return std::move(r).value();
}

// A stand-in for the session proxy that records the head it is sent (up to
// the blank line and `extra` bytes after it) and answers "ok".
struct RecordingProxy {
  std::mutex m;
  std::shared_ptr<std::string> received = std::make_shared<std::string>();
  size_t extra = 0;
  TestServer server{[this](int fd) {
    char buf[4096];
    for (;;) {
      {
        std::lock_guard lock(m);
        size_t end = received->find("\r\n\r\n");
        if (end != std::string::npos && received->size() >= end + 4 + extra) break;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      std::lock_guard lock(m);
      received->append(buf, static_cast<size_t>(n));
    }
    ::send(fd, "ok", 2, MSG_NOSIGNAL);
  }};
  std::string text() {
    std::lock_guard lock(m);
    return *received;
  }
};

TEST(BrowserBridge, DescendantOfTheArmedToolIsForwardedWithTheSessionsCredentials) {
  RecordingProxy proxy;
  proxy.extra = 5;
  BrowserProxyBridgeHandle bridge = start_bridge(proxy.server.port(), "0123456789abcdef0123456789abcdef");
  const std::string request =
      "CONNECT example.com:443 HTTP/1.1\r\n"
      "Host: example.com:443\n"  // a bare LF is forwarded as CR LF
      "proxy-AUTHORIZATION: Basic c3RvbGVu\r\n"
      "Proxy-Authorization : kept, not the header\r\n"
      "User-Agent: test\r\n\r\n"
      "early";
  Script client(kSubshellClient, {"PORT=" + std::to_string(bridge.port), "REQ=" + request, "WANT=2"});
  bridge.arm(client.pid());  // the connection comes from its subshell
  client.go();
  EXPECT_EQ(client.output(), "ok");
  EXPECT_EQ(proxy.text(),
            "CONNECT example.com:443 HTTP/1.1\r\n"
            "Host: example.com:443\r\n"
            "Proxy-Authorization : kept, not the header\r\n"
            "User-Agent: test\r\n"
            "Proxy-Authorization: " +
                basic_auth_value("0123456789abcdef0123456789abcdef") +
                "\r\n\r\n"
                "early");
}

TEST(BrowserBridge, ArmedToolReachesItsTunnelThroughTheSessionProxy) {
  HOLVIK_IN_TEST_NETWORK();
  TestServer echo(TestServer::echo());
  auto started = proxy::start_proxy({}, {});
  ASSERT_TRUE(started.ok());
  proxy::ProxyHandle session = std::move(started).value();
  BrowserProxyBridgeHandle bridge = start_bridge(session.port, session.token);
  const std::string target = testing::upstream(echo.port());
  const std::string reply = std::string(proxy::kReplyEstablished) + "hello";
  // The armed process itself, not a child, opens the connection.
  Script client(R"(read go
exec 3<>/dev/tcp/127.0.0.1/$PORT || exit 1
printf '%s' "$REQ" >&3
head -c "$WANT" <&3)",
                {"PORT=" + std::to_string(bridge.port), "REQ=CONNECT " + target + " HTTP/1.1\r\n\r\nhello",
                 "WANT=" + std::to_string(reply.size())});
  bridge.arm(client.pid());
  client.go();
  EXPECT_EQ(client.output(), reply);
  auto open = testing::next_event(*session.events);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, "open");
  EXPECT_EQ(open->host, testing::kTestHost);
}

TEST(BrowserBridge, UnrelatedProcessIsRefusedWithoutAWord) {
  RecordingProxy proxy;
  BrowserProxyBridgeHandle bridge = start_bridge(proxy.server.port(), "t");
  Script tool("read go; sleep 30", {});
  bridge.arm(tool.pid());
  // Another process of the same user (another browser, say).
  Script other(kSubshellClient, {"PORT=" + std::to_string(bridge.port), "REQ=CONNECT a:443 HTTP/1.1\r\n\r\n", "WANT=1"});
  other.go();
  EXPECT_EQ(other.output(), "");
  EXPECT_EQ(proxy.server.accepted(), 0);
}

TEST(BrowserBridge, UnarmedBridgeDropsTheConnectionUntilArmed) {
  RecordingProxy proxy;
  BrowserProxyBridgeHandle bridge = start_bridge(proxy.server.port(), "t");
  const std::vector<std::string> env = {"PORT=" + std::to_string(bridge.port),
                                        "REQ=CONNECT a:443 HTTP/1.1\r\n\r\n", "WANT=2"};
  {
    Script early(kSubshellClient, env);
    early.go();
    EXPECT_EQ(early.output(), "");
  }
  // Arming with 0 or 1 would admit every process on the system.
  for (uint32_t pid : {0u, 1u}) {
    bridge.arm(pid);
    Script again(kSubshellClient, env);
    again.go();
    EXPECT_EQ(again.output(), "") << "armed with " << pid;
  }
  EXPECT_EQ(proxy.server.accepted(), 0);
  Script later(kSubshellClient, env);
  bridge.arm(later.pid());
  later.go();
  EXPECT_EQ(later.output(), "ok");
}

// Peers that connect and say nothing hold no lookup permit while they are
// silent: a real request behind more of them than there are permits is
// served at once, and the silent ones are dropped after the time limit.
TEST(BrowserBridge, SilentPeersAreDroppedAfterTheTimeLimitAndHoldNoPermit) {
  RecordingProxy proxy;
  BrowserProxyBridgeHandle bridge = start_bridge(proxy.server.port(), "t", BridgeOptions{8000ms, 5000ms});
  Script client(R"sh(read go
for fd in 3 4 5 6 7 8 9 10 11 12; do eval "exec $fd<>/dev/tcp/127.0.0.1/$PORT" || exit 1; done
sleep 0.5
exec 13<>/dev/tcp/127.0.0.1/$PORT || exit 1
printf '%s' "$REQ" >&13
head -c 2 <&13
echo " $(( ${EPOCHREALTIME/./} / 1000 ))"
for fd in 3 4 5 6 7 8 9 10 11 12; do head -c 1 <&$fd; done
echo "$(( ${EPOCHREALTIME/./} / 1000 ))")sh",
                {"PORT=" + std::to_string(bridge.port), "REQ=CONNECT a:443 HTTP/1.1\r\n\r\n"});
  bridge.arm(client.pid());
  auto t0 = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  client.go();
  std::string out = client.output();
  long served = 0, dropped = 0;
  char ok[3] = {};
  ASSERT_EQ(std::sscanf(out.c_str(), "%2c %ld\n%ld", ok, &served, &dropped), 3) << out;
  EXPECT_STREQ(ok, "ok");
  // Waiting behind the silent peers would take their whole 8 s; the margin
  // is for a busy machine.
  EXPECT_LT(served - t0, 6000) << "the request waited behind silent peers";
  EXPECT_GE(dropped - t0, 7900) << "silent peers were dropped before the time limit";
  EXPECT_LT(dropped - t0, 25000);
}

// Another local process keeps opening connections to the bridge, hundreds
// of them waiting to be attributed at any time; the browser's own
// connection still gets through, promptly.
TEST(BrowserBridge, TheToolGetsThroughAFloodFromAnotherProcess) {
  RecordingProxy proxy;
  BrowserProxyBridgeHandle bridge = start_bridge(proxy.server.port(), "t");
  Script tool(kSubshellClient,
              {"PORT=" + std::to_string(bridge.port), "REQ=CONNECT a:443 HTTP/1.1\r\n\r\n", "WANT=2"});
  bridge.arm(tool.pid());
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::deque<std::unique_ptr<testing::TcpClient>> held;
    while (!stop) {
      held.push_back(std::make_unique<testing::TcpClient>(bridge.port, 1s));
      ++opened;
      if (held.size() > 800) held.pop_front();
    }
  });
  while (opened < 800) std::this_thread::sleep_for(10ms);
  auto t0 = std::chrono::steady_clock::now();
  tool.go();
  EXPECT_EQ(tool.output(), "ok");
  // Two lookup runs over the flood; each can take seconds on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  stop = true;
  flood.join();
  EXPECT_GT(opened.load(), 800);
  EXPECT_EQ(proxy.server.accepted(), 1);  // no stranger was let through
}

TEST(BrowserBridge, ReportsBindErrorsInItsOwnWords) {
  BridgeBindError e{"127.0.0.1:0", "Address already in use"};
  EXPECT_EQ(e.text(), "bind browser proxy bridge on 127.0.0.1:0: Address already in use");
  EXPECT_EQ(basic_auth_value("abc"), proxy::basic_auth_value("abc"));
}

// --- Peer attribution ------------------------------------------------------

TEST(PeerPid, LsofMatchIsTheWholeAddressPair) {
  const std::string out =
      "p100\n"
      "n127.0.0.1:50000->127.0.0.1:34567\n"  // a port that merely starts like ours
      "n127.0.0.1:500001->127.0.0.1:3456\n"
      "p200\n"
      "n127.0.0.1:3456->127.0.0.1:50000\n"  // the bridge's own end
      "p300\r\n"
      "n127.0.0.1:50000->127.0.0.1:3456\r\n"
      "px\n"
      "n[::1]:50001->[::1]:3456\n"  // after a bad p line: no current process
      "p400\n"
      "n[::1]:50002->[::1]:3456\n";
  auto v4 = [](uint16_t port) { return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port); };
  auto v6 = [](uint16_t port) { return asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), port); };
  struct Row {
    asio::ip::tcp::endpoint peer;
    uint16_t local;
    std::optional<uint32_t> want;
  } rows[] = {
      {v4(50000), 3456, 300u},        {v4(50000), 345, std::nullopt}, {v4(5000), 3456, std::nullopt},
      {v6(50001), 3456, std::nullopt}, {v6(50002), 3456, 400u},        {v4(50002), 3456, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.peer.address().to_string() + " " + std::to_string(r.peer.port()) + " -> " +
                 std::to_string(r.local));
    EXPECT_EQ(peer_pid::find_in_lsof_output(out, r.peer, r.local), r.want);
  }
}

TEST(PeerPid, NonLoopbackPeersAndMissedTimeLimitsAreNobody) {
  using asio::ip::make_address;
  EXPECT_FALSE(peer_pid::peer_pid_for_loopback_tcp({make_address("10.0.0.1"), 5000}, 80));
  EXPECT_FALSE(peer_pid::peer_pid_for_loopback_tcp({make_address("::ffff:127.0.0.1"), 5000}, 80));
  // A real connection of ours, but lsof is given no time at all.
  TestServer server(TestServer::echo());
  testing::TcpClient c(server.port());
  asio::ip::tcp::endpoint me(asio::ip::address_v4::loopback(), c.local_port());
  EXPECT_FALSE(peer_pid::peer_pid_for_loopback_tcp(me, server.port(), 0ms));
  EXPECT_EQ(peer_pid::peer_pid_for_loopback_tcp(me, server.port()), static_cast<uint32_t>(getpid()));
}

TEST(PeerPid, AncestryIsFollowedForAtMost64Steps) {
  testing::TempDir dir;
  const auto script = dir / "chain.sh";
  testing::write_all(script,
                     "d=$1\n"
                     "if [ \"$d\" -eq 0 ]; then echo $$ > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"; exec sleep 60; fi\n"
                     "sh \"$0\" $((d - 1)) \"$2\"\n"
                     ":\n");
  auto leaf_of = [&](int depth) -> uint32_t {
    const auto leaf_file = dir / ("leaf" + std::to_string(depth));
    for (int i = 0; i < 1000 && !std::filesystem::exists(leaf_file); ++i) std::this_thread::sleep_for(10ms);
    return static_cast<uint32_t>(std::stoul(testing::read_all(leaf_file)));
  };
  // The top is `depth` parent steps above the leaf.
  for (int depth : {64, 65}) {
    Script top("exec sh \"$S\" $D \"$L\"", {"S=" + script.string(), "D=" + std::to_string(depth),
                                           "L=" + (dir / ("leaf" + std::to_string(depth))).string()});
    uint32_t leaf = leaf_of(depth);
    EXPECT_EQ(peer_pid::pid_descends_from(leaf, top.pid()), depth <= 64) << "depth " << depth;
  }
  EXPECT_TRUE(peer_pid::pid_descends_from(4000000000u, 4000000000u));  // equal ids: no /proc read
  EXPECT_FALSE(peer_pid::pid_descends_from(4000000000u, 1));            // no such process
}

}  // namespace
}  // namespace holvik::network::browser_bridge
