// The hand-over to the GUI thread, driven through a real GMainContext.
#include "shell/gui_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace holvik::shell {
namespace {

// Iterates the context on this thread until done() or the limit passes.
template <class Done>
bool iterate_until(GMainContext* ctx, Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(ctx, FALSE);
    std::this_thread::yield();
  }
  return true;
}

struct Context {
  Context() : ctx(g_main_context_new()) {}
  ~Context() { g_main_context_unref(ctx); }
  GMainContext* ctx;
};

TEST(ShellGuiQueue, ConcurrentPostersRunInPostingOrder) {
  Context c;
  auto queue = GuiQueue::create(c.ctx);
  constexpr int kThreads = 4, kEach = 2000;
  // The posting order is made observable: each post takes a ticket under a
  // lock held across the post itself.
  std::mutex order;
  int next_ticket = 0;
  std::vector<int> ran_tickets;                // GUI thread only
  std::map<int, std::vector<int>> per_thread;  // GUI thread only
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard lock(order);
        int ticket = next_ticket++;
        queue->post([&, t, i, ticket] {
          ran_tickets.push_back(ticket);
          per_thread[t].push_back(i);
        });
      }
    });
  // Drain while the posters are still running.
  bool all = iterate_until(c.ctx, [&] { return ran_tickets.size() == size_t{kThreads * kEach}; });
  for (auto& p : posters) p.join();
  ASSERT_TRUE(all) << ran_tickets.size();
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(ran_tickets[i], i);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(per_thread[t].size(), size_t{kEach});
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(per_thread[t][i], i);
  }
  EXPECT_EQ(queue->pending(), 0u);
}

TEST(ShellGuiQueue, WorkRunsOnTheIteratingThreadNeverOnThePoster) {
  // The default context, owned by nobody between iterations: exactly where
  // a direct-invoke hand-over would run GUI work on the posting worker.
  GMainContext* ctx = g_main_context_default();
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  auto queue = GuiQueue::create(ctx);
  std::atomic<int> ran{0};
  std::thread::id ran_on;
  std::thread worker([&] {
    queue->post([&] {
      ran_on = std::this_thread::get_id();
      ++ran;
    });
  });
  worker.join();
  EXPECT_EQ(ran.load(), 0) << "ran before the GUI thread iterated";
  ASSERT_TRUE(iterate_until(ctx, [&] { return ran.load() == 1; }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(ShellGuiQueue, WorkPostedByGuiWorkRunsAfterItNotInsideIt) {
  Context c;
  auto queue = GuiQueue::create(c.ctx);
  std::vector<std::string> trace;
  queue->post([&] {
    trace.push_back("outer begins");
    queue->post([&] { trace.push_back("inner"); });
    trace.push_back("outer ends");
  });
  queue->post([&] { trace.push_back("second"); });
  ASSERT_TRUE(iterate_until(c.ctx, [&] { return trace.size() == 4; }));
  EXPECT_EQ(trace, (std::vector<std::string>{"outer begins", "outer ends", "second", "inner"}));
}

TEST(ShellGuiQueue, ALongQueueLeavesTheLoopTurnsBetweenBatches) {
  Context c;
  auto queue = GuiQueue::create(c.ctx);
  int ran = 0;
  for (int i = 0; i < 1000; ++i) queue->post([&] { ++ran; });
  g_main_context_iteration(c.ctx, FALSE);
  EXPECT_GT(ran, 0);
  EXPECT_LT(ran, 1000);
  ASSERT_TRUE(iterate_until(c.ctx, [&] { return ran == 1000; }));
}

TEST(ShellGuiQueue, UnrunWorkIsFreedWithTheQueue) {
  Context c;
  auto sentinel = std::make_shared<int>(7);
  bool ran = false;
  {
    auto queue = GuiQueue::create(c.ctx);
    for (int i = 0; i < 3; ++i) queue->post([sentinel, &ran] { ran = true; });
    EXPECT_EQ(sentinel.use_count(), 4);
    EXPECT_EQ(queue->pending(), 3u);
  }
  EXPECT_EQ(sentinel.use_count(), 1);
  // The context's source is gone with the queue; iterating runs nothing.
  while (g_main_context_iteration(c.ctx, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace holvik::shell
