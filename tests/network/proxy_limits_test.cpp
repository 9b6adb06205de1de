// The filtering proxy against hosts that try to reach the machine itself,
// against floods, and against clients that never read; on real sockets in
// the test network (support/test_network.hpp), where 192.0.2.1 stands for a
// remote server and every loopback or link-local address has a listener
// that a mistaken connect would reach.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "network/net_support.hpp"
#include "network/proxy.hpp"
#include "network/proxy_text.hpp"
#include "environment/store.hpp"
#include "network/descriptor_budget.hpp"
#include "process/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_network.hpp"
#include "util/descriptor_limit.hpp"
#include "util/unique_fd.hpp"

namespace holvik::network::proxy {
namespace {

using testing::connect_head;
using testing::next_event;
using testing::TcpClient;
using testing::TestServer;
using namespace std::chrono_literals;

const std::string k200(kReplyEstablished);

ProxyHandle start(std::vector<std::string> blocked = {}, ProxyOptions options = {}) {
  auto r = start_proxy({}, std::move(blocked), options);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

std::string round_trip(uint16_t port, const std::string& request) {
  TcpClient c(port);
  c.send(request);
  return c.read_to_end();
}

// The next event, as "status host port".
std::string next(const ProxyHandle& p) {
  auto e = next_event(*p.events);
  if (!e) return "<none>";
  return e->status + " " + e->host + " " + std::to_string(e->port);
}

TEST(ProxyDestinations, WhatReachesTheMachineItselfIsRefusedAndShown) {
  HOLVIK_IN_TEST_NETWORK();
  // Listens on every address of the test network, loopback and link-local
  // included: a refusal here is the proxy's decision, not a failed connect.
  TestServer server(TestServer::echo());
  ProxyHandle p = start();
  const std::string port = std::to_string(server.port());
  struct Row {
    std::string target;
    std::string host;  // as the event reports it
  } rows[] = {
      // Loopback, unspecified and link-local, in every spelling.
      {"127.0.0.1:" + port, "127.0.0.1"},
      {"127.8.9.10:" + port, "127.8.9.10"},
      {"0.0.0.0:" + port, "0.0.0.0"},
      {"169.254.169.254:" + port, "169.254.169.254"},
      {"[::1]:" + port, "::1"},
      {"[::]:" + port, "::"},
      {"[0:0:0:0:0:0:0:1]:" + port, "0:0:0:0:0:0:0:1"},
      {"[::ffff:127.0.0.1]:" + port, "::ffff:127.0.0.1"},
      {"[::ffff:7f00:1]:" + port, "::ffff:7f00:1"},
      {"[::127.0.0.1]:" + port, "::127.0.0.1"},
      {"[fe80::1]:" + port, "fe80::1"},
      {"[::ffff:169.254.169.254]:" + port, "::ffff:169.254.169.254"},
      // Names that resolve there.
      {"localhost:" + port, "localhost"},
      {"ip6-localhost:" + port, "ip6-localhost"},
      {"metadata.test:" + port, "metadata.test"},
      {"zero.test:" + port, "zero.test"},
      {"mixed.test:" + port, "mixed.test"},  // one good address does not excuse a loopback one
      // Not a strict literal nor a plain name: refused before any lookup.
      {"127.1:" + port, "127.1"},
      {"2130706433:" + port, "2130706433"},
      {"0x7f000001:" + port, "0x7f000001"},
      {"0177.0.0.1:" + port, "0177.0.0.1"},
      {"192.0.2.1.:" + port, "192.0.2.1."},
      {"[::1%lo]:" + port, "::1%lo"},
      {"[upstream.test]:" + port, "upstream.test"},
      {std::string("127.0.0.1\0.evil:", 16) + port, std::string("127.0.0.1\0.evil", 15)},
      {std::string("upstream.test\0:", 15) + port, std::string("upstream.test\0", 14)},
      {"upstream.test\x01:" + port, "upstream.test\x01"},
      {"up_stream..test:" + port, "up_stream..test"},
      {"ex\xc3\xa4mple.test:" + port, "ex\xc3\xa4mple.test"},
      {"::1", ":"},  // unbracketed: host ":" and port 1
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(round_trip(p.port, connect_head(r.target, p.token)), kReplyForbidden);
    auto e = next_event(*p.events);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, "blocked");
    EXPECT_EQ(e->host, r.host);
    EXPECT_EQ(e->method, "CONNECT");
  }
  std::this_thread::sleep_for(100ms);  // a connect made by mistake would be accepted by now
  EXPECT_EQ(server.accepted(), 0);

  // A remote host and a private LAN address are reached, by address and by
  // name; the event names what was asked for.
  for (std::string host : {std::string(testing::kTestHost), std::string(testing::kLanHost), std::string("upstream.test"),
                           std::string("lan.test")}) {
    SCOPED_TRACE(host);
    TcpClient c(p.port);
    c.send(connect_head(host + ":" + port, p.token) + "ping");
    EXPECT_EQ(c.read_exact(k200.size() + 4), k200 + "ping");
    EXPECT_EQ(next(p), "open " + host + " " + port);
    c.close();
    EXPECT_EQ(next_event(*p.events)->status, "tunnel");
  }
}

TEST(ProxyDestinations, AnAddressEntryBlocksEverySpellingAndEveryNameOfIt) {
  HOLVIK_IN_TEST_NETWORK();
  TestServer server(TestServer::echo());
  const std::string port = std::to_string(server.port());
  ProxyHandle p = start({"192.0.2.1", "[2001:db8::1]"});
  for (const char* host : {"192.0.2.1", "[::ffff:192.0.2.1]", "[::ffff:c000:201]", "upstream.test", "upstream6.test",
                           "[2001:db8:0:0:0:0:0:1]", "[2001:DB8::1]"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(round_trip(p.port, connect_head(host + (":" + port), p.token)), kReplyForbidden);
    EXPECT_EQ(next_event(*p.events)->status, "blocked");
  }
  // Other addresses are not caught by the entry.
  TcpClient c(p.port);
  c.send(connect_head("lan.test:" + port, p.token) + "ping");
  EXPECT_EQ(c.read_exact(k200.size() + 4), k200 + "ping");
  EXPECT_EQ(server.accepted(), 1);
}

// Any local process can connect without the token. Two thousand idle
// connections must not keep the session's tool from its tunnels: the oldest
// waiting connection makes room for a new one, with a 503.
TEST(ProxyLimits, AnUnauthenticatedFloodDoesNotStarveTheTool) {
  HOLVIK_IN_TEST_NETWORK();
  TestServer echo(TestServer::echo());
  ProxyHandle p = start();
  std::vector<std::unique_ptr<TcpClient>> flood;
  for (int i = 0; i < 2000; ++i) {
    flood.push_back(std::make_unique<TcpClient>(p.port, 2s));
    ASSERT_TRUE(flood.back()->connected()) << i;
    if (i % 3 == 0) flood.back()->send("CONNECT half-a-he");
  }
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    TcpClient tool(p.port, 2s);
    tool.send(connect_head(testing::upstream(echo.port()), p.token) + "x");
    EXPECT_EQ(tool.read_exact(k200.size() + 1), k200 + "x") << "tunnel " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "tunnel " << i;
    // Meanwhile the flood goes on.
    for (int j = 0; j < 50; ++j) flood[static_cast<size_t>(i * 50 + j)] = std::make_unique<TcpClient>(p.port, 2s);
  }
  // The flood's oldest connections were told why they were dropped.
  std::string told = flood[1]->read_to_end();
  EXPECT_TRUE(told == kReplyBusy || told.empty()) << told;
}

// An upstream on the test host that accepts every connection and keeps it
// open, on one thread. When the process has no descriptor left it waits for
// one rather than giving up.
class HoldingUpstream {
 public:
  HoldingUpstream() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, testing::kTestHost, &a.sin_addr);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4096), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          held_.push_back(fd);
        } else if (errno == EMFILE || errno == ENFILE) {
          std::this_thread::sleep_for(10ms);
        } else {
          return;
        }
      }
    });
  }
  ~HoldingUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (int fd : held_) ::close(fd);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port_ = 0;
  std::vector<int> held_;  // only the acceptor touches it until joined
  std::thread acceptor_;
};

// The descriptor limit the application starts with is often 1024; it takes
// the hard limit, so a thousand open tunnels (two descriptors each in the
// proxy) are served.
TEST(ProxyLimits, AThousandTunnelsHoldUnderA1024SoftLimit) {
  HOLVIK_IN_TEST_NETWORK();
  rlimit r{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
  if (r.rlim_max < 8192) GTEST_SKIP() << "hard limit " << r.rlim_max << " is below what the test itself needs";
  r.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
  util::raise_descriptor_limit();
  ASSERT_EQ(util::descriptor_limit(), r.rlim_max);
  EXPECT_EQ(util::original_descriptor_limit(), 1024u);
  // Children get the original limit back.
  auto child = process::run({"/bin/sh", "-c", "ulimit -Sn"}, {"PATH=/usr/bin:/bin"}, {});
  EXPECT_EQ(child.out, "1024\n");

  HoldingUpstream upstream;
  ProxyHandle p = start();
  std::vector<std::unique_ptr<TcpClient>> tunnels;
  const std::string head = connect_head(testing::upstream(upstream.port()), p.token);
  int opened = 0;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<TcpClient>(p.port, 5s);
    c->send(head);
    if (c->read_exact(k200.size()) == k200) ++opened;
    tunnels.push_back(std::move(c));
  }
  EXPECT_EQ(opened, 1000);
  tunnels.clear();
}

// An upstream on the test host whose connections complete in the kernel
// and are never accepted: a tunnel to it costs the test process nothing but
// the client's socket.
class BacklogUpstream {
 public:
  BacklogUpstream() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, testing::kTestHost, &a.sin_addr);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_.get(), 4096), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }

 private:
  util::UniqueFd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port_ = 0;
};

// Opens tunnels through `p` until the first refusal, which lands in
// `refusal`; the tunnels go to `into`. How many were opened.
size_t fill(const ProxyHandle& p, const std::string& target, std::vector<std::unique_ptr<TcpClient>>& into,
            std::string& refusal, size_t at_most = 4000) {
  size_t opened = 0;
  for (size_t i = 0; i < at_most && refusal.empty(); ++i) {
    auto c = std::make_unique<TcpClient>(p.port, 5s);
    c->send(connect_head(target, p.token));
    std::string reply = c->read_exact(k200.size());
    if (reply == k200) {
      into.push_back(std::move(c));
      ++opened;
    } else {
      refusal = reply + c->read_to_end();
    }
  }
  return opened;
}

// Under a descriptor limit of 4096, four sessions' tools holding as many
// tunnels as they may and knocking past that must leave a fifth session its
// way out, one that starts afterwards its own, and the application its
// descriptors (it can still save). Without shares that shrink as sessions
// start, the four would take the whole budget between them.
TEST(ProxyLimits, SessionsAtTheirSharesLeaveEveryOtherSessionItsFloor) {
  HOLVIK_IN_TEST_NETWORK();
  rlimit r{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
  if (r.rlim_max < 4096) GTEST_SKIP() << "hard limit " << r.rlim_max;
  r.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);

  BacklogUpstream upstream;
  const std::string target = testing::upstream(upstream.port());
  constexpr size_t kHostile = 4;
  std::vector<ProxyHandle> hostile;
  for (size_t i = 0; i < kHostile; ++i) hostile.push_back(start());
  ProxyHandle honest = start();
  ASSERT_EQ(running_servers(), kHostile + 1);
  const BudgetFigures budget = budget_figures(4096, kHostile + 1);

  std::vector<std::vector<std::unique_ptr<TcpClient>>> tunnels(kHostile);
  size_t total = 0;
  for (size_t h = 0; h < kHostile; ++h) {
    SCOPED_TRACE("hostile session " + std::to_string(h));
    std::string refusal;
    fill(hostile[h], target, tunnels[h], refusal);
    EXPECT_EQ(refusal, kReplyBusy) << tunnels[h].size() << " tunnels";
    // The first refusal may come while the newest tunnels' relays still
    // hold the pipes of their first read (charged as well); once those are
    // given back there is room for a tunnel or two more. Full is when a
    // refusal comes with only the tunnels themselves charged.
    for (int round = 0; round < 10; ++round) {
      for (int i = 0; i < 200 && descriptors_charged() > 2 * (total + tunnels[h].size()); ++i)
        std::this_thread::sleep_for(10ms);
      std::string again;
      const size_t more = fill(hostile[h], target, tunnels[h], again);
      EXPECT_EQ(again, kReplyBusy) << tunnels[h].size() << " tunnels";
      if (more == 0) break;
    }
    EXPECT_GE(tunnels[h].size(), budget.share / 2 - 8);
    EXPECT_LE(tunnels[h].size(), budget.share / 2);
    total += tunnels[h].size();
    // Knocking on past the share costs the application nothing lasting.
    for (int i = 0; i < 100; ++i) {
      TcpClient c(hostile[h].port, 5s);
      c.send(connect_head(target, hostile[h].token));
      EXPECT_EQ(c.read_to_end(), kReplyBusy);
    }
  }
  EXPECT_LE(descriptors_charged(), kHostile * budget.share);

  // A hostile session whose connection gets in but finds no room left for
  // a lookup is told why, not that it has too many lookups. (Refused
  // connections linger half a second, charged; then one tunnel goes, with a
  // reset, as the upstream here never closes its end.)
  std::this_thread::sleep_for(700ms);
  const linger reset{1, 0};
  ::setsockopt(tunnels[0].back()->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  tunnels[0].pop_back();
  for (int i = 0; i < 200 && descriptors_charged() > 2 * (total - 1); ++i) std::this_thread::sleep_for(10ms);
  {
    TcpClient c(hostile[0].port, 5s);
    c.send(connect_head("upstream.test:" + std::to_string(upstream.port()), hostile[0].token));
    EXPECT_EQ(c.read_to_end(), kReplyBusy);
    std::string seen;
    for (auto e = next_event(*hostile[0].events, 2s); e; e = next_event(*hostile[0].events, 200ms))
      if (e->status != kStatusOpen && e->status != kStatusTunnel) seen = e->status + " " + e->host;
    EXPECT_EQ(seen, std::string(kStatusShareFull) + " upstream.test")
        << tunnels[0].size() << " tunnels, share " << budget.share << ", charged " << descriptors_charged();
  }

  // The fifth session is served. (Its clients share this process's
  // descriptors with the four sessions' clients, so it opens a few tunnels
  // here, not its whole share.)
  {
    std::vector<std::unique_ptr<TcpClient>> mine;
    std::string refusal;
    EXPECT_EQ(fill(honest, target, mine, refusal, 20), 20u) << refusal;
  }
  // So is a session that starts now, with the others still at theirs.
  {
    ProxyHandle late = start();
    std::vector<std::unique_ptr<TcpClient>> mine;
    std::string refusal;
    EXPECT_EQ(fill(late, target, mine, refusal, 20), 20u) << refusal;
  }

  testing::TempDir config;
  auto store = environment::EnvironmentStore::load_from(config.path());
  ASSERT_TRUE(store.ok());
  auto made = store.value().create("e", {"/w"}, {});
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : environment::error_text(made.error()));

  tunnels.clear();
}

// One session may not use up the local ports towards one server: past its
// cap of tunnels to an address and port it gets a 503 and the user a row,
// while other destinations and other sessions are served; a tunnel that
// ends, whichever side ends it, frees its place.
TEST(ProxyLimits, TunnelsToOneDestinationAreCappedPerSession) {
  HOLVIK_IN_TEST_NETWORK();
  // Echoes, and closes first when it reads "bye".
  TestServer server([](int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || std::string_view(buf, static_cast<size_t>(n)) == "bye") break;
      (void)::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  });
  const std::string port = std::to_string(server.port());
  ProxyOptions options;
  options.max_tunnels_per_destination = 3;
  ProxyHandle p = start({}, options);
  ProxyHandle other = start({}, options);
  auto open = [&](const ProxyHandle& via, const std::string& host) {
    auto c = std::make_unique<TcpClient>(via.port, 5s);
    c->send(connect_head(host + ":" + port, via.token) + "x");
    std::string got = c->read_exact(k200.size() + 1);
    if (got != k200 + "x") {
      got += c->read_to_end();
      c.reset();
    }
    return std::make_pair(std::move(c), got);
  };
  std::vector<std::unique_ptr<TcpClient>> held;
  for (int i = 0; i < 3; ++i) {
    auto [c, got] = open(p, testing::kTestHost);
    ASSERT_TRUE(c) << got;
    held.push_back(std::move(c));
    EXPECT_EQ(next(p), "open " + std::string(testing::kTestHost) + " " + port);
  }
  // Counted by address and port, whatever name led there.
  for (const char* host : {testing::kTestHost, "upstream.test"}) {
    auto [c, got] = open(p, host);
    EXPECT_FALSE(c);
    EXPECT_EQ(got, kReplyBusy);
    EXPECT_EQ(next(p), std::string(kStatusDestinationFull) + " " + host + " " + port);
  }
  // Another destination, and another session, are served.
  EXPECT_TRUE(open(p, testing::kLanHost).first);
  EXPECT_TRUE(open(other, testing::kTestHost).first);

  // The client leaves one, the server ends another: two places are free.
  held[0]->close();
  held[1]->send("bye");
  EXPECT_EQ(held[1]->read_to_end(), "");
  held[1]->close();
  std::this_thread::sleep_for(300ms);
  auto first = open(p, testing::kTestHost);
  auto second = open(p, testing::kTestHost);
  EXPECT_TRUE(first.first) << first.second;
  EXPECT_TRUE(second.first) << second.second;
  EXPECT_FALSE(open(p, testing::kTestHost).first);
}

// Bytes in the socket queues of the test network, from /proc/net/tcp
// (transmit plus receive queue of every socket), leaving out the sockets
// whose local port is `except` (a stand-in for a remote server, whose
// queues would be on another machine).
uint64_t queued_bytes(uint16_t except) {
  uint64_t total = 0;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, st, queues;
    fields >> sl >> local >> remote >> st >> queues;
    size_t colon = queues.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == except) continue;
    total += std::stoull(queues.substr(0, colon), nullptr, 16) + std::stoull(queues.substr(colon + 1), nullptr, 16);
  }
  return total;
}

// Socket memory the kernel holds for the test network's TCP sockets, as
// `ss -tm` shows it (receive plus send allocation: skmem r and w), leaving
// out the sockets whose local port is `except` (the stand-in for a remote
// server). Memory, not queued bytes: a queue of small packets costs far more
// than its bytes.
uint64_t socket_memory(uint16_t except) {
  process::RunOptions options;
  options.output_cap = 64u << 20;
  auto r = process::run({"/bin/ss", "-tmnHO", "state", "established"}, {"PATH=/usr/bin:/bin"}, options);
  EXPECT_TRUE(r.succeeded()) << r.err;
  uint64_t total = 0;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string recv_q, send_q, local;
    fields >> recv_q >> send_q >> local;
    if (local.substr(local.rfind(':') + 1) == std::to_string(except)) continue;
    auto value = [&](const std::string& key) -> uint64_t {
      size_t at = line.find(key, line.find("skmem:("));
      return at == std::string::npos ? 0 : std::stoull(line.substr(at + key.size()));
    };
    total += value("(r") + value(",w");
  }
  return total;
}

// A client that never reads must not pin the upstream's output in the
// proxy's socket queues, nor the memory behind them: once the client stops
// taking what the proxy sends, the window towards the upstream is clamped,
// so the receive buffer the kernel grew during the first burst does not
// fill up and stay full.
TEST(ProxyLimits, ClientsThatNeverReadHoldABoundedAmount) {
  HOLVIK_IN_TEST_NETWORK();
  std::atomic<bool> stop{false};
  TestServer firehose([&](int fd) {
    std::string chunk(64 * 1024, 'x');
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    while (!stop) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
  });
  ProxyHandle p = start();
  constexpr int kTunnels = 100;
  std::vector<std::unique_ptr<TcpClient>> tunnels;
  for (int i = 0; i < kTunnels; ++i) {
    auto c = std::make_unique<TcpClient>(p.port, 5s);
    c->send(connect_head(testing::upstream(firehose.port()), p.token));
    ASSERT_EQ(c->read_exact(k200.size()), k200);
    tunnels.push_back(std::move(c));  // never read again
  }
  // Let every queue fill up as far as it will.
  auto settled = [&](uint64_t (*measure)(uint16_t)) {
    uint64_t last = 0;
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(200ms);
      uint64_t now = measure(firehose.port());
      if (now == last) break;
      last = now;
    }
    return static_cast<double>(measure(firehose.port())) / kTunnels / 1024;
  };
  const double per_tunnel_kib = settled(queued_bytes);
  std::printf("queued per never-reading tunnel: %.0f KiB\n", per_tunnel_kib);
  // The client's receive queue, the proxy's send queue towards it (its
  // window plus the unsent limit) and the proxy's receive queue from the
  // upstream (what it had taken in before the client side filled).
  EXPECT_LT(per_tunnel_kib, 1536);  // about 8 MiB each without the unsent limit
  // The same by memory: the receive buffers are the kernel's to size, and
  // the window from the upstream is clamped once the client stops taking
  // what the proxy sends.
  const double memory_kib = settled(socket_memory);
  std::printf("socket memory per never-reading tunnel: %.0f KiB\n", memory_kib);
  EXPECT_LE(memory_kib, 1024);
  stop = true;
  tunnels.clear();
}

}  // namespace
}  // namespace holvik::network::proxy
