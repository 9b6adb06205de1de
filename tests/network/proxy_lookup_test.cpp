// The filtering proxy's name lookups against a real name server on the
// test network's loopback (one that answers, refuses or stays silent by
// name): one session's stalled lookups must not hold up another session,
// the application's blocking work, or more than the session's own limit; a
// lookup whose client has gone frees its place at once; a session's
// lookups are bounded in rate; and every failed lookup is shown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "network/net_support.hpp"
#include "network/proxy.hpp"
#include "network/proxy_text.hpp"
#include "support/test_network.hpp"
#include "util/runtime.hpp"
#include "util/unique_fd.hpp"

namespace holvik::network::proxy {
namespace {

using testing::connect_head;
using testing::next_event;
using testing::TcpClient;
using testing::TestServer;
using namespace std::chrono_literals;

const std::string k200(kReplyEstablished);
constexpr size_t kLimit = 4;

// A name server on the test network's loopback, on a thread of its own,
// that counts the queries it gets. Names starting with "silent-" get no
// answer, "nx-" names get NXDOMAIN, any other name gets 192.0.2.1 (the test
// host) for A and no address for other types; "slow-" names get theirs
// after 300 ms.
class NameServer {
 public:
  NameServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t queries() const { return queries_; }

 private:
  struct Later {
    std::chrono::steady_clock::time_point due;
    std::string reply;
    sockaddr_in to;
  };
  void send_due(std::vector<Later>& later) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(later, [&](const Later& l) {
      if (l.due > now) return false;
      (void)::sendto(fd_.get(), l.reply.data(), l.reply.size(), 0, reinterpret_cast<const sockaddr*>(&l.to),
                     sizeof l.to);
      return true;
    });
  }
  void serve() {
    unsigned char q[512];
    std::vector<Later> later;
    while (!stop_) {
      send_due(later);
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 12) continue;
      ++queries_;
      // The question: labels from offset 12, then type and class.
      size_t at = 12;
      std::string name;
      while (at < static_cast<size_t>(n) && q[at] != 0) {
        size_t label = q[at];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + at + 1), std::min(label, static_cast<size_t>(n) - at - 1));
        at += label + 1;
      }
      at += 5;  // the root label, type, class
      if (at > static_cast<size_t>(n) || name.starts_with("silent-")) continue;
      const bool a_record = q[at - 4] == 0 && q[at - 3] == 1;  // type A
      const bool nx = name.starts_with("nx-");
      std::string reply(reinterpret_cast<const char*>(q), at);
      reply[2] = static_cast<char>(0x81);
      reply[3] = static_cast<char>(nx ? 0x83 : 0x80);
      reply[6] = 0;
      reply[7] = static_cast<char>(!nx && a_record ? 1 : 0);
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      if (!nx && a_record) reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x01", 16);
      if (name.starts_with("slow-"))
        later.push_back({std::chrono::steady_clock::now() + 300ms, std::move(reply), from});
      else
        (void)::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  util::UniqueFd fd_{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  uint16_t port_ = 0;
  std::atomic<size_t> queries_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Queries one lookup costs (an address of each family): one tunnel to a
// name the proxy has not seen; 0 if the tunnel failed.
size_t queries_per_lookup(const NameServer& dns, const ProxyHandle& proxy, const std::string& port) {
  const size_t before = dns.queries();
  TcpClient c(proxy.port);
  c.send(connect_head("first.test:" + port, proxy.token));
  if (c.read_exact(k200.size()) != k200) {
    ADD_FAILURE() << "the first tunnel by name failed";
    return 0;
  }
  return dns.queries() - before;
}

template <class Fn>
bool eventually(Fn fn, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!fn()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

ProxyHandle start(const NameServer& dns, ProxyOptions options = {}) {
  options.name_servers = dns.address();
  auto r = start_proxy({}, {}, options);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// The limit of lookups in flight, and a time limit that only the client's
// leaving can beat.
ProxyOptions stalling() {
  ProxyOptions options;
  options.max_lookups = kLimit;
  options.connect_time_limit = 120s;
  return options;
}

// Every thread of the blocking pool held until this is dropped. The jobs
// share their state, so those that start late find it still there.
class BusyBlockingPool {
 public:
  BusyBlockingPool() {
    for (int i = 0; i < 256; ++i)
      asio::post(util::runtime::blocking(), [state = state_] {
        std::unique_lock lock(state->m);
        ++state->running;
        state->cv.notify_all();
        state->cv.wait(lock, [&] { return state->released; });
      });
    std::unique_lock lock(state_->m);
    state_->cv.wait_for(lock, 10s, [this] { return state_->running > 0; });
  }
  ~BusyBlockingPool() {
    std::lock_guard lock(state_->m);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(ProxyLookups, StalledLookupsStayWithinTheSessionAndEndWithTheirClients) {
  HOLVIK_IN_TEST_NETWORK();
  NameServer dns;
  TestServer upstream(TestServer::echo());
  ProxyHandle hostile = start(dns, stalling());
  ProxyHandle other = start(dns, stalling());

  // The hostile session fills its limit with lookups that never end; then
  // its clients send their first bytes while they wait, as a TLS client
  // may.
  std::vector<std::unique_ptr<TcpClient>> stalled;
  for (size_t i = 0; i < kLimit; ++i) {
    stalled.push_back(std::make_unique<TcpClient>(hostile.port));
    stalled.back()->send(connect_head("silent-" + std::to_string(i) + ".test:443", hostile.token));
  }
  ASSERT_TRUE(eventually([&] { return dns.queries() >= kLimit; })) << dns.queries();
  for (auto& c : stalled) c->send("\x16\x03\x01 early bytes");

  // One more is refused at once, and the page is told.
  {
    TcpClient extra(hostile.port);
    extra.send(connect_head("one-more.test:443", hostile.token));
    EXPECT_EQ(extra.read_to_end(), kReplyBadGateway);
    auto e = next_event(*hostile.events);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, kStatusTooManyLookups);
    EXPECT_EQ(e->host, "one-more.test");
    EXPECT_EQ(e->port, 443);
  }

  // Another session's names still resolve (from the test network's hosts
  // file), also while every thread of the blocking pool is busy.
  {
    BusyBlockingPool busy;
    TcpClient tool(other.port);
    tool.send(connect_head("upstream.test:" + std::to_string(upstream.port()), other.token));
    EXPECT_EQ(tool.read_exact(k200.size()), k200);
    tool.send("ping");
    EXPECT_EQ(tool.read_exact(4), "ping");
  }

  // Clients that hang up take their lookups with them, whatever they sent:
  // within a second the session can look up again. Each abandoned name is
  // shown, as it went out.
  const auto left = std::chrono::steady_clock::now();
  stalled.clear();
  std::string got;
  while (got != k200 && std::chrono::steady_clock::now() - left < 1s) {
    TcpClient again(hostile.port);
    again.send(connect_head("upstream.test:" + std::to_string(upstream.port()), hostile.token));
    got = again.read_exact(k200.size());
  }
  EXPECT_EQ(got, k200) << "the session's lookups were still taken a second after their clients left";
  std::multiset<std::string> shown;
  for (auto e = next_event(*hostile.events, 2s); e; e = next_event(*hostile.events, 300ms))
    if (e->status == kStatusLookupFailed) shown.insert(e->host);
  EXPECT_EQ(shown, (std::multiset<std::string>{"silent-0.test", "silent-1.test", "silent-2.test", "silent-3.test"}));
}

// A name that has no address, or gets no answer in time, went out to the
// resolver all the same: the client gets the bare 502 and the user a row
// with the name.
TEST(ProxyLookups, FailedLookupsAreShown) {
  HOLVIK_IN_TEST_NETWORK();
  NameServer dns;
  ProxyOptions options;
  options.connect_time_limit = 500ms;
  ProxyHandle p = start(dns, options);
  for (std::string name : {"nx-c2VjcmV0.test", "silent-c2VjcmV0.test"}) {
    SCOPED_TRACE(name);
    TcpClient c(p.port);
    c.send(connect_head(name + ":443", p.token));
    EXPECT_EQ(c.read_to_end(), kReplyBadGateway);
    auto e = next_event(*p.events);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, kStatusLookupFailed);
    EXPECT_EQ(e->host, name);
    EXPECT_TRUE(to_json(*e)["refused"]);
  }
}

// A tool whose clients ask for fresh names and leave at once sends at most
// the session's rate of lookups to the resolver every session shares; the
// rest are refused before any query, and another session is not held up.
TEST(ProxyLookups, LookupsAreBoundedInRatePerSession) {
  HOLVIK_IN_TEST_NETWORK();
  NameServer dns;
  ProxyOptions options;
  options.max_lookups = 64;
  options.lookups_per_second = 20;
  options.lookup_burst = 40;
  ProxyHandle hostile = start(dns, options);
  ProxyHandle other = start(dns, options);
  TestServer upstream(TestServer::echo());
  const std::string port = std::to_string(upstream.port());

  const size_t per_lookup = queries_per_lookup(dns, other, port);
  ASSERT_GE(per_lookup, 1u);
  // A name the session reached lately is not looked up again (for the
  // answer's time to live; each network loop keeps its own answers): a
  // tool reaching one host over and over is neither held to the rate nor
  // sends the resolver more than a lookup per loop.
  for (int i = 0; i < 100; ++i) {
    TcpClient c(other.port);
    c.send(connect_head(std::string(i % 2 ? "first" : "FIRST") + ".test:" + port, other.token));
    ASSERT_EQ(c.read_exact(k200.size()), k200) << i;
  }
  EXPECT_LE(dns.queries(), per_lookup * util::runtime::net_loop_count());

  const size_t before = dns.queries();
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::atomic<size_t> attempts{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 8; ++t)
    flood.emplace_back([&, t] {
      for (size_t i = 0; !stop; ++i) {
        TcpClient c(hostile.port, 2s);
        c.send(connect_head("r-" + std::to_string(t) + "-" + std::to_string(i) + ".test:443", hostile.token));
        ++attempts;
      }
    });
  // Meanwhile the other session's names resolve at once.
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 5; ++i) {
    auto s = std::chrono::steady_clock::now();
    TcpClient c(other.port);
    c.send(connect_head("other-" + std::to_string(i) + ".test:" + port, other.token));
    EXPECT_EQ(c.read_exact(k200.size()), k200);
    EXPECT_LT(std::chrono::steady_clock::now() - s, 1s);
  }
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& th : flood) th.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t hostile_queries = dns.queries() - before - 5 * per_lookup;
  std::printf("%zu attempts, %zu queries in %.1f s (%zu per lookup)\n", attempts.load(), hostile_queries, seconds,
              per_lookup);
  EXPECT_GT(attempts, 1000u);
  EXPECT_LE(hostile_queries, per_lookup * static_cast<size_t>(40 + 20 * seconds + 2));

  // The refusals are shown as such.
  size_t refused_for_rate = 0;
  for (auto e = next_event(*hostile.events, 2s); e; e = next_event(*hostile.events, 100ms))
    if (e->status == kStatusLookupRate) ++refused_for_rate;
  EXPECT_GT(refused_for_rate, 500u);
}

// Many connections that want one name at once (a tool's parallel
// downloads when the answer has run out) share one lookup per network loop:
// none is refused for the session's lookups in flight (8 here, against 32
// connections) or its rate, and the resolver gets a lookup per loop, not
// per connection. A connection whose lookup others wait for may leave
// before the answer: they do not fail with it.
TEST(ProxyLookups, ConnectionsThatWantOneNameAtOnceShareItsLookup) {
  HOLVIK_IN_TEST_NETWORK();
  NameServer dns;
  ProxyHandle proxy = start(dns);
  TestServer upstream(TestServer::echo());
  const std::string port = std::to_string(upstream.port());
  const size_t per_lookup = queries_per_lookup(dns, proxy, port);
  ASSERT_GE(per_lookup, 1u);

  auto all_at_once = [&](const std::string& name, size_t clients, bool first_leaves) {
    std::vector<std::unique_ptr<TcpClient>> open;
    for (size_t i = 0; i < clients; ++i) {
      open.push_back(std::make_unique<TcpClient>(proxy.port, 5s));
      open.back()->send(connect_head(name + ":" + port, proxy.token));
      if (i == 0) std::this_thread::sleep_for(20ms);  // the first one's lookup is on its way
    }
    if (first_leaves) {
      std::this_thread::sleep_for(100ms);  // the others wait for it
      open.front().reset();
    }
    size_t established = 0;
    for (auto& c : open)
      if (c && c->read_exact(k200.size()) == k200) ++established;
    return established;
  };
  const size_t before = dns.queries();
  EXPECT_EQ(all_at_once("slow-shared.test", 32, false), 32u);
  EXPECT_LE(dns.queries() - before, per_lookup * util::runtime::net_loop_count());
  EXPECT_EQ(all_at_once("slow-left.test", 16, true), 15u);
  for (auto e = next_event(*proxy.events, 500ms); e; e = next_event(*proxy.events, 100ms))
    EXPECT_TRUE(!is_refusal(*e) || (e->host == "slow-left.test" && e->status == kStatusLookupFailed))
        << e->host << " " << e->status;
}

}  // namespace
}  // namespace holvik::network::proxy
