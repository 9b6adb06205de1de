// The filtering proxy on real loopback sockets: every reply byte for byte,
// every event, tunnels in both relay modes.
#include <dirent.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "network/net_support.hpp"
#include "network/proxy.hpp"
#include "network/relay.hpp"
#include "support/test_network.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace holvik::network::proxy {
namespace {

using testing::connect_head;
using testing::next_event;
using testing::TcpClient;
using testing::TestServer;
using namespace std::chrono_literals;

const std::string k200(kReplyEstablished);

// Opens a tunnel with `head`, sends `data` through it to an echo and answers
// whether exactly the same bytes came back. The data is written from a
// second thread so that neither side's buffers can fill up and stall the echo.
bool echoes_through_tunnel(uint16_t port, const std::string& head, const std::string& data) {
  TcpClient c(port, 20s);
  if (!c.send(head) || c.read_exact(k200.size()) != k200) return false;
  std::thread writer([&] {
    c.send(data);
    c.shutdown_write();
  });
  std::string back = c.read_to_end();
  writer.join();
  return back == data;
}

ProxyHandle start(std::vector<std::string> expected = {}, std::vector<std::string> blocked = {},
                  ProxyOptions options = {}) {
  auto r = start_proxy(std::move(expected), std::move(blocked), options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return std::move(r).value();
}

// Sends a whole request and returns everything the proxy answered.
std::string round_trip(uint16_t port, const std::string& request) {
  TcpClient c(port);
  EXPECT_TRUE(c.connected());
  if (request.empty())
    c.shutdown_write();  // closes at once
  else
    c.send(request);
  return c.read_to_end();
}

void expect_event(const ProxyHandle& p, const NetEvent& want) {
  auto got = next_event(*p.events);
  ASSERT_TRUE(got) << "no event; wanted " << want.status;
  EXPECT_EQ(got->method, want.method);
  EXPECT_EQ(got->host, want.host);
  EXPECT_EQ(got->port, want.port);
  EXPECT_EQ(got->bytes, want.bytes);
  EXPECT_EQ(got->expected, want.expected);
  EXPECT_EQ(got->status, want.status);
  EXPECT_NEAR(static_cast<double>(got->ts_ms), static_cast<double>(now_ms()), 10000.0);
}

// Proves that a refusal sent no event: the next event is the marker's.
void expect_no_event_before_marker(const ProxyHandle& p) {
  EXPECT_EQ(round_trip(p.port, "MARK / HTTP/1.1\r\n\r\n"), auth_required_reply());
  auto got = next_event(*p.events);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "MARK") << "an unexpected " << got->status << " event came first";
}

TEST(Proxy, StartsOnLoopbackWithAFreshToken) {
  ProxyHandle a = start(), b = start();
  EXPECT_NE(a.port, 0);
  EXPECT_NE(a.port, b.port);
  EXPECT_EQ(a.token.size(), 32u);
  EXPECT_NE(a.token, b.token);
  EXPECT_TRUE(a.events.has_value());
  EXPECT_TRUE(a.stop.has_value());
}

TEST(Proxy, AuthenticationFailuresGet407AndAnEvent) {
  ProxyHandle p = start();
  const std::string right = basic_auth_value(p.token);
  std::string lower_scheme = right;
  lower_scheme[0] = 'b';
  std::string unpadded = basic_auth_value(p.token.substr(0, 31));  // 41 bytes base64 -> ends "="
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  struct Row {
    std::string request;
    NetEvent event;
  } rows[] = {
      {"CONNECT example.com:8443 HTTP/1.1\r\nHost: example.com\r\n\r\n",
       {0, "CONNECT", "example.com", 8443, 0, false, "auth-missing"}},
      {"CONNECT example.com HTTP/1.1\r\nProxy-Authorization:   \r\n\r\n",
       {0, "CONNECT", "example.com", 443, 0, false, "auth-missing"}},
      {"CONNECT [::1]:99999 HTTP/1.1\r\nProxy-Authorization: Basic nope\r\n\r\n",
       {0, "CONNECT", "::1", 443, 0, false, "auth-invalid"}},
      {"connect a.test:1 HTTP/1.1\r\nproxy-authorization: " + lower_scheme + "\r\n\r\n",
       {0, "connect", "a.test", 1, 0, false, "auth-invalid"}},
      {"CONNECT a.test:2 HTTP/1.1\r\nProxy-Authorization: " + unpadded + "\r\n\r\n",
       {0, "CONNECT", "a.test", 2, 0, false, "auth-invalid"}},
      // Only the first header counts, even when a later one is right.
      {"CONNECT a.test:3 HTTP/1.1\r\nProxy-Authorization: Basic x\r\nProxy-Authorization: " + right + "\r\n\r\n",
       {0, "CONNECT", "a.test", 3, 0, false, "auth-invalid"}},
      // Not CONNECT: the target as written, port 0.
      {"GET http://example.com:8080/x HTTP/1.1\r\nHost: example.com\r\n\r\n",
       {0, "GET", "http://example.com:8080/x", 0, 0, false, "auth-missing"}},
      // The client closes at once: empty method and host.
      {"", {0, "", "", 0, 0, false, "auth-missing"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    EXPECT_EQ(round_trip(p.port, r.request), auth_required_reply());
    expect_event(p, r.event);
  }
}

TEST(Proxy, AuthenticationFailureIsLoggedAsAWarning) {
  std::mutex m;
  std::vector<std::string> lines;
  util::log::set_sink([&](util::log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(m);
    if (level == util::log::Level::Warn && target == "holvik_desktop_lib::network::proxy") lines.emplace_back(message);
  });
  ProxyHandle p = start();
  round_trip(p.port, "CONNECT x.test:443 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(next_event(*p.events));
  util::log::set_sink(nullptr);
  std::lock_guard lock(m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "proxy auth-missing for CONNECT x.test:443 \xE2\x80\x94 sandbox tool isn't sending a valid "
            "Proxy-Authorization header");
}

TEST(Proxy, PlainHttpIsRefusedWithTheFixedText) {
  ProxyHandle p = start({"example.com"}, {"blocked.test"});
  const std::string auth = "Proxy-Authorization: " + basic_auth_value(p.token) + "\r\n";
  struct Row {
    std::string request;
    std::string host;
    uint16_t port;
    bool expected;
  } rows[] = {
      {"GET /path HTTP/1.1\r\n" + auth + "\r\n", "?", 80, false},
      {"GET http://example.com:8080/a HTTP/1.1\r\n" + auth + "\r\n", "example.com", 8080, true},
      {"GET http://other.test/a HTTP/1.1\r\nHost: example.com\r\n" + auth + "\r\n", "example.com", 80, true},
      {"GET https://Example.com/ HTTP/1.1\r\n" + auth + "\r\n", "Example.com", 80, false},
      // The blocked list is not consulted for plain HTTP.
      {"POST / HTTP/1.1\r\nHost: blocked.test:81\r\n" + auth + "Content-Length: 5\r\n\r\nhello", "blocked.test", 81,
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    EXPECT_EQ(round_trip(p.port, r.request), plain_refused_reply());
    std::string method = r.request.substr(0, r.request.find(' '));
    expect_event(p, {0, method, r.host, r.port, 54, r.expected, "502 plain HTTP refused"});
  }
}

TEST(Proxy, BlockedHostsAndTheirSubdomainsGet403) {
  ProxyHandle p = start({"example.com", "api.example.com"}, {"example.com"});
  struct Row {
    std::string target;
    std::string host;
    uint16_t port;
    bool expected;
  } rows[] = {
      {"example.com:443", "example.com", 443, true},
      {"api.example.com", "api.example.com", 443, true},
      {"deep.api.example.com:8443", "deep.api.example.com", 8443, false},
      {"EXAMPLE.com:443", "EXAMPLE.com", 443, false},  // blocked regardless of case; expected is exact
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(round_trip(p.port, connect_head(r.target, p.token)), "HTTP/1.1 403 Forbidden\r\n\r\n");
    expect_event(p, {0, "CONNECT", r.host, r.port, 0, r.expected, "blocked"});
  }
}

// What failed still reached the network (a name went to the resolver, a
// connection was tried): the user sees a row for it.
TEST(Proxy, UnreachableUpstreamGetsBare502AndARow) {
  HOLVIK_IN_TEST_NETWORK();
  ProxyHandle p = start();
  uint16_t closed = testing::refused_port();
  EXPECT_EQ(round_trip(p.port, connect_head(testing::upstream(closed), p.token)),
            "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  expect_event(p, {0, "CONNECT", testing::kTestHost, closed, 0, false, "502 connect failed"});
  // A name without addresses.
  EXPECT_EQ(round_trip(p.port, connect_head("nothing.invalid:443", p.token)), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  expect_event(p, {0, "CONNECT", "nothing.invalid", 443, 0, false, "502 lookup failed"});
  expect_no_event_before_marker(p);
}

// An upstream that neither accepts nor refuses (its accept queue is full, so
// the system drops the handshake) is given up after the connect time limit.
TEST(Proxy, SilentUpstreamGetsBare502AfterTheConnectTimeLimit) {
  HOLVIK_IN_TEST_NETWORK();
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, testing::test_bind_address(), &a.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  TcpClient filler(port);  // never accepted; with a backlog of 0 the queue is now full
  ASSERT_TRUE(filler.connected());
  ProxyOptions options;
  options.connect_time_limit = 500ms;
  ProxyHandle p = start({}, {}, options);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(round_trip(p.port, connect_head(testing::upstream(port), p.token)),
            "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  expect_event(p, {0, "CONNECT", testing::kTestHost, port, 0, false, "502 connect failed"});
  expect_no_event_before_marker(p);
  ::close(listener);
}

// A client cannot hold more than the cap of open connections; a slot frees
// up when a connection ends. Those turned away are told so.
TEST(Proxy, ConnectionsBeyondTheCapGetA503) {
  ProxyOptions options;
  options.max_connections = 2;
  options.max_unauthenticated = 2;
  ProxyHandle p = start({}, {}, options);
  auto a = std::make_unique<TcpClient>(p.port, 3s);
  TcpClient b(p.port, 3s);
  // Both are being read by the proxy (their heads are not complete yet).
  a->send("CONNECT a");
  b.send("CONNECT b");
  std::this_thread::sleep_for(100ms);
  {
    TcpClient over(p.port, 3s);
    over.send("CONNECT c:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(over.read_to_end(), kReplyBusy);  // told, never a silent reset
    EXPECT_FALSE(over.saw_reset());
  }
  a.reset();  // frees a slot
  std::string served;
  for (int i = 0; i < 50 && served.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    served = round_trip(p.port, "CONNECT d:443 HTTP/1.1\r\n\r\n");
  }
  EXPECT_EQ(served, auth_required_reply());
  // The first client's end finished its head ("auth-missing" for host a);
  // the refused one sent no event.
  std::vector<std::string> hosts;
  for (int i = 0; i < 2; ++i)
    if (auto e = next_event(*p.events)) hosts.push_back(e->host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"a", "d"}));
}

TEST(Proxy, BrokenHeadsCloseSilently) {
  ProxyHandle p = start({}, {}, ProxyOptions{std::chrono::milliseconds(300)});
  {
    SCOPED_TRACE("not UTF-8");
    TcpClient c(p.port);
    c.send("CONNECT a:443 HTTP/1.1\r\nX: \xff\xfe\r\n\r\n");
    EXPECT_TRUE(c.closed_without_reply());
  }
  {
    SCOPED_TRACE("a head one byte over 64 KiB");
    std::string head = "GET / HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
    head.erase(64 * 1024 - 3, head.size() - 64 * 1024 - 1);  // make it exactly 65,537 bytes
    ASSERT_EQ(head.size(), 64u * 1024 + 1);
    ASSERT_TRUE(head.ends_with("\r\n\r\n"));
    TcpClient c(p.port);
    c.send(head);
    EXPECT_TRUE(c.closed_without_reply());
  }
  {
    // Against a proxy with the default (long) time limit: only the cap can
    // end this connection within the client's five seconds.
    SCOPED_TRACE("a line that never ends is cut off while it is read");
    ProxyHandle patient = start();
    TcpClient c(patient.port, 5s);
    c.send("CONNECT a:443 HTTP/1.1\r\nX: " + std::string(100 * 1024, 'a'));
    EXPECT_TRUE(c.closed_without_reply());
    expect_no_event_before_marker(patient);
  }
  {
    SCOPED_TRACE("a head that does not arrive within the time limit");
    TcpClient c(p.port, 5s);
    c.send("CONNECT a:443 HTTP/1.1\r\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closed_without_reply());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  expect_no_event_before_marker(p);
}

TEST(Proxy, HeadOfExactly64KiBIsServed) {
  ProxyHandle p = start();
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  head.erase(64 * 1024 - 3, head.size() - 64 * 1024);
  ASSERT_EQ(head.size(), 64u * 1024);
  EXPECT_EQ(round_trip(p.port, head), auth_required_reply());
  expect_event(p, {0, "GET", "/", 0, 0, false, "auth-missing"});
}

// --- Tunnels, in both relay modes ------------------------------------------

class ProxyTunnel : public ::testing::TestWithParam<relay::Mode> {
 protected:
  void SetUp() override { relay::set_mode(GetParam()); }
  void TearDown() override { relay::set_mode(relay::Mode::kSplice); }
};

TEST_P(ProxyTunnel, RelaysBothWaysWithEarlyDataAndCountsEveryByte) {
  HOLVIK_IN_TEST_NETWORK();
  TestServer echo(TestServer::echo());
  ProxyHandle p = start({testing::kTestHost});
  std::string target = testing::upstream(echo.port());
  TcpClient c(p.port);
  // The first bytes ride in the same write as the head.
  c.send(connect_head(target, p.token) + "early");
  EXPECT_EQ(c.read_exact(k200.size()), k200);
  EXPECT_EQ(c.read_exact(5), "early");
  expect_event(p, {0, "CONNECT", testing::kTestHost, echo.port(), 0, true, "open"});
  c.send("0123456789");
  EXPECT_EQ(c.read_exact(10), "0123456789");
  c.shutdown_write();
  EXPECT_EQ(c.read_to_end(), "");
  // early (5) + up (10) + down (5 + 10)
  expect_event(p, {0, "CONNECT", testing::kTestHost, echo.port(), 30, true, "tunnel"});
}

TEST_P(ProxyTunnel, UpstreamBytesNeverOvertakeThe200) {
  HOLVIK_IN_TEST_NETWORK();
  TestServer banner(TestServer::banner_then_echo("SSH-2.0-banner\r\n"));
  ProxyHandle p = start();
  TcpClient c(p.port);
  c.send(connect_head("upstream.test:" + std::to_string(banner.port()), p.token));  // a name, resolved
  EXPECT_EQ(c.read_exact(k200.size() + 16), k200 + "SSH-2.0-banner\r\n");
  expect_event(p, {0, "CONNECT", "upstream.test", banner.port(), 0, false, "open"});
  c.close();
  auto done = next_event(*p.events);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "tunnel");
}

TEST_P(ProxyTunnel, HalfCloseIsPassedOnInEachDirection) {
  HOLVIK_IN_TEST_NETWORK();
  std::mutex m;
  auto received = std::make_shared<std::string>();
  TestServer server(TestServer::read_all_then(received, &m, "reply after your end"));
  ProxyHandle p = start();
  TcpClient c(p.port);
  c.send(connect_head(testing::upstream(server.port()), p.token));
  EXPECT_EQ(c.read_exact(k200.size()), k200);
  c.send("request body");
  c.shutdown_write();  // the server answers only once it sees this end
  EXPECT_EQ(c.read_to_end(), "reply after your end");
  {
    std::lock_guard lock(m);
    EXPECT_EQ(*received, "request body");
  }
  next_event(*p.events);  // open
  expect_event(p, {0, "CONNECT", testing::kTestHost, server.port(), 12 + 20, false, "tunnel"});
}

TEST_P(ProxyTunnel, ResetMidTunnelReportsZeroBytes) {
  HOLVIK_IN_TEST_NETWORK();
  TestServer server(TestServer::reset_after(4));
  ProxyHandle p = start();
  TcpClient c(p.port);
  c.send(connect_head(testing::upstream(server.port()), p.token));
  EXPECT_EQ(c.read_exact(k200.size()), k200);
  c.send("abcd");
  c.read_to_end();  // the tunnel ends
  next_event(*p.events);  // open
  expect_event(p, {0, "CONNECT", testing::kTestHost, server.port(), 0, false, "tunnel"});
}

TEST_P(ProxyTunnel, ManyConcurrentTunnelsKeepEveryByteInOrder) {
  HOLVIK_IN_TEST_NETWORK();
  TestServer echo(TestServer::echo());
  ProxyHandle p = start();
  const std::string head = connect_head(testing::upstream(echo.port()), p.token);
  constexpr int kTunnels = 24;
  constexpr size_t kBytes = 2 * 1024 * 1024;
  std::atomic<int> intact{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kTunnels; ++i) {
    clients.emplace_back([&, i] {
      std::mt19937 rng(static_cast<unsigned>(i));
      std::string data(kBytes, '\0');
      for (auto& ch : data) ch = static_cast<char>(rng());
      if (echoes_through_tunnel(p.port, head, data)) ++intact;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(intact.load(), kTunnels);
  std::set<uint64_t> counts;
  for (int i = 0; i < 2 * kTunnels; ++i) {
    auto e = next_event(*p.events, 10s);
    ASSERT_TRUE(e);
    if (e->status == "tunnel") counts.insert(e->bytes);
  }
  EXPECT_EQ(counts, std::set<uint64_t>{2 * kBytes});
}

// A direction borrows a pipe only while bytes pass through it: tunnels that
// have carried data and gone quiet hold no pipe (the shared pool keeps a
// few idle ones, far fewer than the tunnels here).
TEST(Proxy, QuietTunnelsHoldNoPipes) {
  HOLVIK_IN_TEST_NETWORK();
  relay::set_mode(relay::Mode::kSplice);
  auto pipes = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && target.string().starts_with("pipe:")) ++n;
    }
    return n;
  };
  TestServer echo(TestServer::echo());
  ProxyHandle p = start();
  const int before = pipes();
  std::vector<std::unique_ptr<TcpClient>> tunnels;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<TcpClient>(p.port);
    c->send(connect_head(testing::upstream(echo.port()), p.token));
    ASSERT_EQ(c->read_exact(k200.size()), k200);
    c->send("ping");
    ASSERT_EQ(c->read_exact(4), "ping");
    tunnels.push_back(std::move(c));
  }
  EXPECT_LE(pipes() - before, 2 * 32) << "quiet tunnels keep pipes";
}

INSTANTIATE_TEST_SUITE_P(Modes, ProxyTunnel, ::testing::Values(relay::Mode::kSplice, relay::Mode::kBuffered),
                         [](const auto& info) { return info.param == relay::Mode::kSplice ? "Splice" : "Buffered"; });

TEST(Proxy, StopLeavesOpenTunnelsRunningAndRefusesNewConnections) {
  HOLVIK_IN_TEST_NETWORK();
  TestServer echo(TestServer::echo());
  std::optional<ProxyHandle> p = start();
  uint16_t port = p->port;
  EventReceiver events = std::move(*p->events);
  p->events.reset();
  TcpClient c(port);
  c.send(connect_head(testing::upstream(echo.port()), p->token));
  ASSERT_EQ(c.read_exact(k200.size()), k200);
  ASSERT_EQ(next_event(events)->status, "open");

  p.reset();  // the session's sidecars stop
  EXPECT_TRUE(testing::port_refuses(port));
  c.send("still here");
  EXPECT_EQ(c.read_exact(10), "still here");
  c.shutdown_write();
  c.read_to_end();
  // The stop takes effect on the accept loop's own thread: a probe that
  // connected just before it is answered as a client that sent nothing
  // (an "auth-missing" event with no method), in any order with the rest.
  // With the loop and the last connection gone, the channel ends.
  std::vector<NetEvent> after;
  bool ended = false;
  while (auto e = next_event(events, 5s, &ended))
    if (!(e->status == kStatusAuthMissing && e->method.empty())) after.push_back(*e);
  EXPECT_TRUE(ended);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].status, "tunnel");
  EXPECT_EQ(after[0].bytes, 20u);
}

// Every network loop accepts for every proxy: with several proxies busy at
// once, every tunnel still carries every byte, and stopping one proxy leaves
// the others serving.
TEST(Proxy, SeveralProxiesServeAtOnceAndStopOneAtATime) {
  HOLVIK_IN_TEST_NETWORK();
  TestServer echo(TestServer::echo());
  constexpr int kProxies = 6;
  constexpr int kTunnelsEach = 8;
  std::vector<std::optional<ProxyHandle>> proxies;
  for (int i = 0; i < kProxies; ++i) proxies.emplace_back(start());
  auto round = [&](int first) {
    std::atomic<int> intact{0};
    std::vector<std::thread> clients;
    for (int i = first; i < kProxies; ++i) {
      const uint16_t port = proxies[i]->port;
      const std::string head = connect_head(testing::upstream(echo.port()), proxies[i]->token);
      for (int t = 0; t < kTunnelsEach; ++t) {
        clients.emplace_back([&intact, port, head, t] {
          std::string data(64 * 1024 + t, static_cast<char>('a' + t));
          if (echoes_through_tunnel(port, head, data)) ++intact;
        });
      }
    }
    for (auto& c : clients) c.join();
    return intact.load();
  };
  EXPECT_EQ(round(0), kProxies * kTunnelsEach);
  for (int stopped = 0; stopped < kProxies - 1; ++stopped) {
    const uint16_t port = proxies[stopped]->port;
    proxies[stopped].reset();
    EXPECT_TRUE(testing::port_refuses(port)) << "proxy " << stopped;
    EXPECT_EQ(round(stopped + 1), (kProxies - stopped - 1) * kTunnelsEach) << "after stopping " << stopped + 1;
  }
}

// Each network loop accepts for itself and serves what it accepted: while
// any one loop is held up (a burst of relaying, say), new tunnels are
// accepted and answered by the others instead of waiting for it.
TEST(Proxy, NewTunnelsAreServedWhileAnyOneLoopIsHeldUp) {
  HOLVIK_IN_TEST_NETWORK();
  const size_t loops = util::runtime::net_loop_count();
  if (loops < 2) GTEST_SKIP() << "a single network loop";
  TestServer echo(TestServer::echo());
  ProxyHandle p = start();
  const std::string head = connect_head(testing::upstream(echo.port()), p.token);
  for (size_t held = 0; held < loops; ++held) {
    // The loop's job owns what it touches: it may still be inside set_value()
    // or not yet waiting when this iteration has ended.
    auto holding = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    auto held_up = holding->get_future();
    asio::post(util::runtime::net_loop(held), [holding, released = release.get_future().share()] {
      holding->set_value();
      released.wait();
    });
    held_up.wait();
    // Let go however this iteration ends, a failed assertion included.
    struct LetGo {
      std::promise<void>& release;
      ~LetGo() { release.set_value(); }
    } let_go{release};
    for (int t = 0; t < 4; ++t) {
      TcpClient c(p.port, 10s);
      ASSERT_TRUE(c.send(head));
      EXPECT_EQ(c.read_exact(k200.size()), k200) << "tunnel " << t << " while loop " << held << " is held";
    }
  }
}

// Tunnels opened one after another each land on whichever loop is awake
// first, often the same one; once relaying they are spread one per loop
// (a tool's parallel downloads get a thread each), and a tunnel that moved
// still carries data both ways, ends both ways and counts every byte.
TEST(Proxy, TunnelsRelayingAtOnceSpreadOverTheLoops) {
  HOLVIK_IN_TEST_NETWORK();
  const size_t loops = util::runtime::net_loop_count();
  if (loops < 2) GTEST_SKIP() << "a single network loop";
  TestServer echo(TestServer::echo());
  ProxyHandle p = start({testing::kTestHost});
  std::vector<std::unique_ptr<TcpClient>> tunnels;
  for (size_t i = 0; i < loops; ++i) {
    auto& c = *tunnels.emplace_back(std::make_unique<TcpClient>(p.port));
    c.send(connect_head(testing::upstream(echo.port()), p.token));
    ASSERT_EQ(c.read_exact(k200.size()), k200);
    c.send("ping" + std::to_string(i));  // back once the relay runs
    ASSERT_EQ(c.read_exact(5), "ping" + std::to_string(i));
  }
  EXPECT_EQ(relays_per_loop(), std::vector<size_t>(loops, 1));
  for (size_t i = 0; i < loops; ++i) {
    tunnels[i]->send("pong" + std::to_string(i));
    EXPECT_EQ(tunnels[i]->read_exact(5), "pong" + std::to_string(i));
    tunnels[i]->shutdown_write();
    EXPECT_EQ(tunnels[i]->read_to_end(), "");
  }
  size_t ended = 0;
  for (auto e = next_event(*p.events); e && ended < loops; e = next_event(*p.events))
    if (e->status == "tunnel") {
      EXPECT_EQ(e->bytes, 20u);  // 5 + 5 each way
      ++ended;
    }
  EXPECT_EQ(ended, loops);
  EXPECT_EQ(relays_per_loop(), std::vector<size_t>(loops, 0));
}

// Every descriptor of a live tunnel (listener, client side, upstream side)
// must be close-on-exec, or a tool spawned meanwhile inherits it.
TEST(Proxy, TunnelDescriptorsAreCloseOnExec) {
  HOLVIK_IN_TEST_NETWORK();
  TestServer echo(TestServer::echo());
  ProxyHandle p = start();
  TcpClient c(p.port);
  c.send(connect_head(testing::upstream(echo.port()), p.token));
  ASSERT_EQ(c.read_exact(k200.size()), k200);

  // The socket inodes of every TCP endpoint on the proxy's or the echo's port.
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  auto port_of = [](const std::string& addr) { return static_cast<uint16_t>(std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16)); };
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
    in >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
    for (uint16_t port : {p.port, echo.port()})
      if (port_of(local) == port || port_of(remote) == port) inodes.insert(inode);
  }
  int ours = 0;
  DIR* dir = opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    char target[128] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
    std::string t = target;
    if (!t.starts_with("socket:[")) continue;
    if (!inodes.count(t.substr(8, t.size() - 9))) continue;
    int fd = std::atoi(e->d_name);
    ++ours;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd << " " << t;
  }
  closedir(dir);
  // Once the 200 has arrived these exist: the proxy's listener, accepted and
  // upstream sockets, the test's client and the echo's listener. (The echo's
  // own accepted side may not be there yet.)
  EXPECT_GE(ours, 5);
}

}  // namespace
}  // namespace holvik::network::proxy
