#include "util/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace holvik::util::runtime {
namespace {

struct Pool {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};

  Pool(unsigned threads, const char* name) {
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([this, name] {
        prepare_thread(name);
        PanicBoundary boundary;
        for (;;) {
          try {
            ctx.run();
            return;
          } catch (const Panic&) {
            // Already reported; the task that panicked is gone.
          } catch (const std::exception& e) {
            detail::report_stray_exception(e.what());
          }
        }
      }).detach();
    }
  }
};

// The CPUs this process may run on (its affinity mask), not every CPU the
// machine has: surplus workers only add wake-ups that hand work between
// threads.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// Deliberately leaked: worker threads outlive static destruction at exit.
Pool& scheduler() {
  static Pool* pool = new Pool(std::max(2u, usable_cpus()), "holvik-worker");
  return *pool;
}
Pool& blocking_pool() {
  static Pool* pool = new Pool(16, "holvik-blocking");
  return *pool;
}

}  // namespace

asio::io_context& io() { return scheduler().ctx; }
asio::any_io_executor executor() { return scheduler().ctx.get_executor(); }
asio::io_context& blocking() { return blocking_pool().ctx; }

void spawn(asio::awaitable<void> task) {
  asio::co_spawn(io(), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const Panic&) {
    } catch (const std::exception& ex) {
      detail::report_stray_exception(ex.what());
    }
  });
}

void prepare_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  static constexpr size_t kAltStackSize = 64 * 1024;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  stack_t st{};
  st.ss_sp = std::malloc(kAltStackSize);  // lives as long as the thread; never freed
  if (!st.ss_sp) return;
  st.ss_size = kAltStackSize;
  sigaltstack(&st, nullptr);
}

}  // namespace holvik::util::runtime
