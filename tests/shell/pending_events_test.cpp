// The events waiting for the page: what a full queue gives up, and what it
// never gives up.
#include "shell/pending_events.hpp"

#include "util/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace holvik::shell {
namespace {

// Builds a request event whose status and host go into the JSON text unescaped. A case can thus
// pass a host with ready-made escapes, but one holding a bare quote would break the payload.
bridge::EventCall net(const std::string& status, const std::string& host) {
  return {"holvik://net-event",
          R"({"session_id":"s","event":{"ts_ms":1,"method":"CONNECT","host":")" + host +
              R"(","port":443,"bytes":0,"expected":false,"status":")" + status + R"("}})",
          {1}};
}
bridge::EventCall other(const std::string& name) { return {name, "{}", {2}}; }

// What the queue holds, as "status host" for request events and the name
// for the rest.
std::vector<std::string> contents(PendingEvents& q) {
  std::vector<std::string> out;
  // Takes everything, so the queue is empty afterwards and can be listed just once.
  for (auto& e : q.take(q.size())) {
    if (e.name != "holvik://net-event") {
      out.push_back(e.name);
      continue;
    }
    Json event = Json::parse(e.payload_json)["event"];
    out.push_back(event["status"].get<std::string>() + " " + event["host"].get<std::string>());
  }
  return out;
}

// Events with status "open" or "tunnel" are the answered ones. In the flood case the queue of
// three fills with a, open t and b. Then c displaces a, tunnel t displaces b, and blocked d
// displaces c: three drops, with both answered events kept in order.
TEST(PendingEvents, AnsweredRequestsAreNeverDisplacedAndDropsAreCounted) {
  struct Case {
    const char* name;
    std::vector<bridge::EventCall> pushed;  // into a queue of three
    std::vector<std::string> kept;
    uint64_t dropped;
  };
  // The cap gives way only to answered requests: with three opens waiting, "blocked x" is lost but
  // "tunnel 1" is held as a fourth. In the last case the status-like text sits inside the host, so
  // that event must still be the first to go. If it passed for an open one, "auth-missing b" would
  // be lost instead.
  const Case cases[] = {
      {"under the cap nothing goes",
       {net("auth-missing", "a"), net("open", "t")},
       {"auth-missing a", "open t"},
       0},
      {"a flood around a tunnel keeps its open and tunnel",
       {net("auth-missing", "a"), net("open", "t"), net("auth-missing", "b"), net("auth-missing", "c"),
        net("tunnel", "t"), net("blocked", "d")},
       {"open t", "tunnel t", "blocked d"},
       3},
      {"the oldest of the newcomer's own name goes first",
       {other("holvik://session-changed"), net("auth-missing", "a"), net("auth-missing", "b"),
        net("auth-missing", "c")},
       {"holvik://session-changed", "auth-missing b", "auth-missing c"},
       1},
      {"else the oldest of any name",
       {other("holvik://session-changed"), net("auth-missing", "a"), net("open", "t"),
        other("holvik://vault-changed")},
       {"auth-missing a", "open t", "holvik://vault-changed"},
       1},
      {"when only answered requests wait, a refusal gives way and they grow",
       {net("open", "1"), net("open", "2"), net("open", "3"), net("blocked", "x"), net("tunnel", "1")},
       {"open 1", "open 2", "open 3", "tunnel 1"},
       1},
      {"a status spelled in a host is not a status",
       {net("auth-missing", R"(\"status\":\"open)"), net("open", "t"), net("auth-missing", "b"),
        net("auth-missing", "c")},
       {"open t", "auth-missing b", "auth-missing c"},
       1},
  };
  for (const auto& c : cases) {
    PendingEvents q(3);
    for (const auto& e : c.pushed) q.push(e);
    EXPECT_EQ(q.take_dropped(), c.dropped) << c.name;
    // Reading the drop count resets it, so a second read gives zero.
    EXPECT_EQ(q.take_dropped(), 0u) << c.name;
    EXPECT_EQ(contents(q), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace holvik::shell
