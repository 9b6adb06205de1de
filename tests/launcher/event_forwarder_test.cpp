// The request events of a real proxy on their way to the page, under a
// flood of refused requests around one real tunnel.
#include "launcher/event_forwarder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "network/net_support.hpp"
#include "network/proxy_text.hpp"
#include "support/recording_host.hpp"
#include "support/test_network.hpp"
#include "util/runtime.hpp"

namespace holvik::launcher {
namespace {

using testing::TcpClient;
using testing::TestServer;
using namespace std::chrono_literals;
namespace proxy = network::proxy;

TEST(EventForwarder, AFloodOfRefusalsIsCoalescedAndTheTunnelAlwaysArrives) {
  HOLVIK_IN_TEST_NETWORK();
  TestServer upstream(TestServer::echo());
  auto started = proxy::start_proxy({}, {"blocked.test"});
  ASSERT_TRUE(started.ok());
  proxy::ProxyHandle p = std::move(started).value();
  auto host = std::make_shared<testing::RecordingHost>();
  shell::AppHandle app(host);
  const util::Uuid session = util::Uuid::new_v4();
  util::runtime::spawn(forward_events(app, session, std::move(*p.events)));

  // Unauthenticated requests (what any local process can send) and
  // requests for a blocked host, to more hosts than a window has rows for.
  constexpr int kThreads = 4, kPerThread = 600, kHosts = 100;
  std::atomic<int> sent{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t)
    flood.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        TcpClient c(p.port);
        if (i % 2)
          c.send("CONNECT h" + std::to_string((t * kPerThread + i) % kHosts) + ".test:443 HTTP/1.1\r\n\r\n");
        else
          c.send(testing::connect_head("blocked.test:443", p.token));
        // Refusals with an event: 407 (no credentials) and 403 (blocked).
        std::string reply = c.read_to_end();
        if (reply.starts_with("HTTP/1.1 407") || reply.starts_with("HTTP/1.1 403")) ++sent;
      }
    });
  {
    TcpClient tool(p.port);
    tool.send(testing::connect_head(testing::upstream(upstream.port()), p.token));
    EXPECT_EQ(tool.read_exact(proxy::kReplyEstablished.size()), proxy::kReplyEstablished);
    tool.send("ping");
    EXPECT_EQ(tool.read_exact(4), "ping");
  }
  for (auto& t : flood) t.join();
  p.stop.reset();
  p = {};  // the channel ends once every connection is done

  // Every refusal is accounted for: in a row's count, or as dropped.
  uint64_t refused = 0, rows = 0, dropped = 0;
  std::vector<std::string> answered;
  auto tally = [&] {
    refused = rows = dropped = 0;
    answered.clear();
    for (const auto& e : host->events()) {
      Json payload = Json::parse(e.payload);
      EXPECT_EQ(payload["session_id"], session.hyphenated());
      if (e.name == "holvik://net-events-dropped") {
        dropped += payload["count"].get<uint64_t>();
        continue;
      }
      ASSERT_EQ(e.name, "holvik://net-event");
      std::string status = payload["event"]["status"].get<std::string>();
      if (status == proxy::kStatusOpen || status == proxy::kStatusTunnel) {
        EXPECT_FALSE(payload.contains("count"));
        answered.push_back(status);
        continue;
      }
      ++rows;
      refused += payload.value("count", uint64_t{1});
    }
  };
  EXPECT_TRUE(host->drain_until([&] {
    tally();
    return refused + dropped == static_cast<uint64_t>(sent) && answered.size() == 2;
  }, 30s)) << refused << " + " << dropped << " of " << sent;
  EXPECT_EQ(answered, (std::vector<std::string>{"open", "tunnel"}));
  // Far fewer events than requests reach the page.
  EXPECT_LT(rows * 4, static_cast<uint64_t>(sent)) << rows << " rows for " << sent;
}

}  // namespace
}  // namespace holvik::launcher
