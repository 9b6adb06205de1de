// The application handle over a recording host: what the rest of the
// program relies on without a window.
#include "shell/app_handle.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "util/panic.hpp"

namespace holvik::shell {
namespace {

// A host whose "GUI thread" is the test's thread: posted work waits in a
// list until the test runs it, deliveries are recorded.
class RecordingHost : public Host {
 public:
  // The constructing thread counts as the GUI thread, so each test must build its host on the
  // thread that later calls run_posted.
  RecordingHost() : gui_(std::this_thread::get_id()) {}
  // Workers call this at the same time, hence the lock. The function is only queued here, never
  // run.
  void post_to_gui(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  bool on_gui_thread() const override { return std::this_thread::get_id() == gui_; }
  util::Status deliver_event(const std::string& name, const std::string& payload) override {
    // The delivered list has no lock, so a delivery from a worker would be a data race as well as
    // a broken rule.
    EXPECT_TRUE(on_gui_thread());
    delivered.emplace_back(name, payload);
    return {};
  }
  void restart() override { ++restarts; }

  // Runs what was queued at the time of the call and returns how many functions that was. Work
  // posted meanwhile waits for the next call.
  size_t run_posted() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      // Swapping under the lock lets the functions run without it. One that posts again would
      // otherwise lock the same mutex twice.
      work.swap(posted_);
    }
    for (auto& fn : work) fn();
    return work.size();
  }

  std::vector<std::pair<std::string, std::string>> delivered;
  int restarts = 0;

 private:
  std::thread::id gui_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

TEST(ShellAppHandle, EventNamesAreLettersDigitsAndFourMarks) {
  for (const char* ok : {"holvik://sessions-changed", "holvik://net-event", "holvik://crash-detected",
                         "a", "A_b-c/d:e9"})
    EXPECT_TRUE(AppHandle::valid_event_name(ok)) << ok;
  for (const char* bad : {"", "a b", "a.b", "holvik://x?y", "ü", "a\n", "a\"b", "<script>"})
    EXPECT_FALSE(AppHandle::valid_event_name(bad)) << bad;

  auto host = std::make_shared<RecordingHost>();
  AppHandle app(host);
  // The name is checked before the host is involved, so a bad one is neither delivered nor queued.
  auto s = app.emit("bad name", Json(1));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "invalid event name `bad name`");
  EXPECT_TRUE(host->delivered.empty());
  EXPECT_EQ(host->run_posted(), 0u);
}

TEST(ShellAppHandle, EmitOnTheGuiThreadDeliversAtOnceWithTheSerialisedPayload) {
  auto host = std::make_shared<RecordingHost>();
  AppHandle app(host);
  Json payload = Json::object();
  payload["session_id"] = "x";
  payload["event"] = Json::object({{"ts_ms", 1}, {"method", "GET"}});
  ASSERT_TRUE(app.emit("holvik://net-event", payload).ok());
  ASSERT_TRUE(app.emit("holvik://sessions-changed", Json(nullptr)).ok());
  // Invalid UTF-8 in a payload is replaced, not an exception or a failure.
  ASSERT_TRUE(app.emit("holvik://x", Json(std::string("a\xff"))).ok());
  ASSERT_EQ(host->delivered.size(), 3u);
  // Keys come out in the order they were inserted, not sorted: session_id stays ahead of event.
  EXPECT_EQ(host->delivered[0].second, R"({"session_id":"x","event":{"ts_ms":1,"method":"GET"}})");
  EXPECT_EQ(host->delivered[1].second, "null");
  // The lone 0xFF byte became U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(host->delivered[2].second, "\"a\xEF\xBF\xBD\"");
}

TEST(ShellAppHandle, EmitFromWorkersKeepsEachThreadsOrderAndLosesNothing) {
  auto host = std::make_shared<RecordingHost>();
  AppHandle app(host);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> workers;
  // Each worker captures its own copy of the handle, and all copies post to the one host.
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([app, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(app.emit("holvik://burst", Json::array({t, i})).ok());
    });
  for (auto& w : workers) w.join();
  // Nothing reaches the page from a worker directly.
  EXPECT_TRUE(host->delivered.empty());
  // Every emit from a worker queues exactly one function: 4 threads times 500 events make 2000.
  EXPECT_EQ(host->run_posted(), size_t{kThreads * kEach});
  ASSERT_EQ(host->delivered.size(), size_t{kThreads * kEach});
  // Holds the index expected next from each thread, starting at 0 on first use. Threads may
  // interleave freely, but a gap, a repeat or a swap within one thread fails the comparison.
  std::map<int, int> next;
  for (auto& [name, payload] : host->delivered) {
    EXPECT_EQ(name, "holvik://burst");
    Json p = Json::parse(payload);
    int t = p[0].get<int>(), i = p[1].get<int>();
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

struct Counter {
  int value = 0;
};
struct Other {};

TEST(ShellAppHandle, SharedObjectsOnePerTypeAndSeenByEveryCopy) {
  auto host = std::make_shared<RecordingHost>();
  AppHandle app(host);
  AppHandle copy = app;
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  auto counter = std::make_shared<Counter>();
  app.manage(counter);
  // Copies share one registry: what is registered through one handle is found through the other,
  // as the same object.
  EXPECT_EQ(copy.try_state<Counter>(), counter);
  EXPECT_EQ(copy.try_state<Other>(), nullptr);
  copy.manage(std::make_shared<Other>());
  EXPECT_NE(app.try_state<Other>(), nullptr);

  std::string error;
  // A second object of the same type panics. The wrapper turns that into false plus the message,
  // and the first object stays registered.
  bool ok = util::run_catching_panic([&] { app.manage(std::make_shared<Counter>()); }, &error);
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("registered twice"), std::string::npos) << error;
  EXPECT_EQ(app.try_state<Counter>(), counter);

  app.restart();
  EXPECT_EQ(host->restarts, 1);
}

}  // namespace
}  // namespace holvik::shell
