#include "launcher/spare_bus.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>

#include "sandbox/dbus_proxy.hpp"
#include "util/runtime.hpp"

namespace holvik::launcher::spare_bus {

namespace {

struct Launches {
  std::mutex lock;
  int in_flight = 0;
  bool wanted = false;      // a launch used a bus since the last start
  uint64_t generation = 0;  // of the latest wait: an earlier one gives way
};

Launches& launches() {
  static Launches& l = *new Launches;  // a wait may end while the process does
  return l;
}

asio::awaitable<void> start_when_quiet(uint64_t generation) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kQuietBeforeStart);
  co_await timer.async_wait(asio::use_awaitable);
  Launches& l = launches();
  {
    std::lock_guard hold(l.lock);
    if (l.generation != generation || l.in_flight > 0 || !l.wanted) co_return;  // the last launch to end waits anew
    l.wanted = false;
  }
  asio::post(util::runtime::blocking().get_executor(), [] { sandbox::dbus_proxy::spare::refill(); });
}

}  // namespace

InFlight::InFlight() {
  Launches& l = launches();
  std::lock_guard hold(l.lock);
  ++l.in_flight;
  ++l.generation;
}

InFlight::~InFlight() {
  Launches& l = launches();
  uint64_t generation;
  {
    std::lock_guard hold(l.lock);
    --l.in_flight;
    l.wanted = l.wanted || used_bus_;
    if (l.in_flight > 0 || !l.wanted) return;
    generation = ++l.generation;
  }
  util::runtime::spawn(start_when_quiet(generation));
}

}  // namespace holvik::launcher::spare_bus
