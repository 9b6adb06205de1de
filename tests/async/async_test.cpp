// The run time's building blocks: channel order and end, semaphore fairness,
// and blocking work handed to the pool and back.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <thread>
#include <vector>

#include "async/blocking.hpp"
#include "async/channel.hpp"
#include "async/semaphore.hpp"
#include "util/runtime.hpp"

namespace holvik::async {
namespace {

namespace runtime = util::runtime;

// Gathers on io what the receiver gets, and notes when the channel ends.
void collect(asio::io_context& io, Channel<int>::Receiver receiver, std::vector<int>& seen, bool& ended) {
  asio::co_spawn(
      io,
      [&seen, &ended, r = std::move(receiver)]() -> asio::awaitable<void> {
        while (auto v = co_await r.receive()) seen.push_back(*v);
        ended = true;
      },
      asio::detached);
}

TEST(Channel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  asio::io_context io;
  auto [sender, receiver] = Channel<int>::make();
  std::vector<int> seen;
  bool ended = false;
  collect(io, std::move(receiver), seen, ended);
  // Senders on other threads, one copy each; the channel ends once all are gone.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([copy = sender, t] {
      for (int i = 0; i < 100; ++i) copy.send(t * 1000 + i);
    });
  for (auto& t : threads) t.join();
  sender.reset();
  io.run();
  EXPECT_TRUE(ended);
  ASSERT_EQ(seen.size(), 300u);
  // Each sender's values arrive in the order it sent them.
  for (int t = 0; t < 3; ++t) {
    int last = -1;
    for (int v : seen)
      if (v / 1000 == t) {
        EXPECT_GT(v, last);
        last = v;
      }
  }
}

TEST(Channel, ASignalWakesOnSendOrDropAndASendToNoReceiverIsDropped) {
  for (bool send : {true, false}) {
    asio::io_context io;
    auto [sender, receiver] = Signal::make();
    std::optional<std::optional<std::monostate>> got;
    asio::co_spawn(
        io, [&, r = std::move(receiver)]() -> asio::awaitable<void> { got = co_await r.receive(); }, asio::detached);
    io.poll();
    EXPECT_FALSE(got) << "woke before anything happened";
    if (send)
      sender.send({});
    else
      sender.reset();
    io.restart();
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), send);
  }
  auto [sender, receiver] = Channel<int>::make();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

// A batch lands between the single sends around it, in its own order, and
// wakes a receiver that is already waiting; with no receiver it is dropped.
TEST(Channel, ABatchKeepsItsPlaceAndWakesAWaitingReceiver) {
  asio::io_context io;
  auto [sender, receiver] = Channel<int>::make();
  std::vector<int> seen;
  bool ended = false;
  collect(io, std::move(receiver), seen, ended);
  io.poll();
  ASSERT_TRUE(seen.empty());
  // The sender stays: only the batch's own wake-up lets the receiver see
  // it (each wait gives up after ten seconds).
  auto run_until = [&](size_t count) {
    io.restart();
    while (seen.size() < count && io.run_one_for(std::chrono::seconds(10)) > 0) {
    }
  };
  std::thread([&s = sender] { EXPECT_TRUE(s.send_all({1, 2, 3})); }).join();
  run_until(3);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  std::thread([&s = sender] {
    EXPECT_TRUE(s.send(4));
    EXPECT_TRUE(s.send_all({}));
    EXPECT_TRUE(s.send_all({5, 6}));
  }).join();
  run_until(6);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  sender.reset();
  io.restart();
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(ended);

  auto [orphan, gone] = Channel<int>::make();
  { auto dropped = std::move(gone); }
  EXPECT_FALSE(orphan.send_all({1}));
}

TEST(AsyncSemaphore, PermitsGoToWaitersInArrivalOrder) {
  asio::io_context io;
  auto sem = std::make_shared<AsyncSemaphore>(1);
  std::vector<int> order;
  std::optional<AsyncSemaphore::Permit> first;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await sem->acquire(); }, asio::detached);
  io.poll();
  ASSERT_TRUE(first);
  EXPECT_EQ(sem->available(), 0u);
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto permit = co_await sem->acquire();
          order.push_back(i);
        },
        asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(order.empty());
  first.reset();  // handing the permit back lets the waiters through one by one
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem->available(), 1u);
}

TEST(Runtime, BlockingWorkResumesOnTheScheduler) {
  auto task = []() -> asio::awaitable<int> {
    auto caller = std::this_thread::get_id();
    std::thread::id worker;
    auto work = [&] {
      worker = std::this_thread::get_id();
      return 41;
    };
    int v = co_await on_blocking_pool(work);
    EXPECT_NE(worker, caller);
    co_return v + 1;
  };
  EXPECT_EQ(runtime::block_on(task(), std::chrono::seconds(2)), std::optional<int>(42));
}

// Waiting for two things at once (a launch's two lanes, a descriptor or a
// time limit) starts both, then hooks the wait into the task's cancellation.
// On a scheduler of several threads both could finish, and the task go on,
// on another thread before that hook was in place: the task's next wait and
// the late hook then met in the same slot (a crash of the application seen
// once in thirty launches on a loaded machine). Every task has a strand of
// its own, so the task goes on only after the hook is in place. Quick work
// on the blocking pool makes the window as wide as it gets.
TEST(Runtime, WaitingForTwoThingsAtOnceIsSafeOnEveryThread) {
  using namespace asio::experimental::awaitable_operators;
  auto task = []() -> asio::awaitable<int> {
    auto quick = [] { return std::optional<int>(1); };
    int total = 0;
    for (int i = 0; i < 3000; ++i) {
      auto [a, b] = co_await (on_blocking_pool(quick) && on_blocking_pool(quick));
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      auto first = co_await (on_blocking_pool(quick) || never.async_wait(asio::use_awaitable));
      total += *a + *b + (first.index() == 0 ? 1 : 0);
    }
    co_return total;
  };
  for (int round = 0; round < 4; ++round)
    EXPECT_EQ(runtime::block_on(task(), std::chrono::seconds(60)), std::optional<int>(9000));
}

}  // namespace
}  // namespace holvik::async
