// The filtering proxy's name lookups against a name server that never
// answers (a UDP socket on the test network's loopback that nobody reads):
// one session's stalled lookups must not hold up another session, the
// application's blocking work, or more than the session's own limit; and a
// lookup whose client has gone is cancelled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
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

// A UDP socket that takes queries and never answers.
struct SilentNameServer {
  util::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  SilentNameServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// UDP sockets of this network namespace connected to the port: the
// resolver's sockets of lookups still in flight.
int sockets_towards(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote;
    fields >> sl >> local >> remote;
    if (std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) == port) ++n;
  }
  return n;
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

ProxyHandle start(const SilentNameServer& dns) {
  ProxyOptions options;
  options.name_servers = dns.address();
  options.max_lookups = kLimit;
  options.connect_time_limit = 120s;  // only the client's leaving ends a stalled lookup here
  auto r = start_proxy({}, {}, options);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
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
  SilentNameServer dns;
  TestServer upstream(TestServer::echo());
  ProxyHandle hostile = start(dns);
  ProxyHandle other = start(dns);

  // The hostile session fills its limit with lookups that never end.
  std::vector<std::unique_ptr<TcpClient>> stalled;
  for (size_t i = 0; i < kLimit; ++i) {
    stalled.push_back(std::make_unique<TcpClient>(hostile.port));
    stalled.back()->send(connect_head("stalled-" + std::to_string(i) + ".test:443", hostile.token));
  }
  ASSERT_TRUE(eventually([&] { return sockets_towards(dns.port) >= static_cast<int>(kLimit); }))
      << sockets_towards(dns.port);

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

  // Clients that leave take their lookups with them: the sockets close and
  // the session can look up again.
  stalled.clear();
  EXPECT_TRUE(eventually([&] { return sockets_towards(dns.port) == 0; })) << sockets_towards(dns.port);
  TcpClient again(hostile.port);
  again.send(connect_head("upstream.test:" + std::to_string(upstream.port()), hostile.token));
  EXPECT_EQ(again.read_exact(k200.size()), k200);
}

}  // namespace
}  // namespace holvik::network::proxy
