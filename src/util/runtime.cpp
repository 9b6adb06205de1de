#include "util/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace holvik::util::runtime {
namespace {

constexpr size_t kNoLoop = static_cast<size_t>(-1);
thread_local size_t t_net_loop = kNoLoop;

// The calling thread yields the CPU and the disk to every other thread
// (nice 10, the lowest best-effort I/O priority); best effort, errors ignored.
void lower_priority() {
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 10);
  constexpr int kClassBestEffort = 2, kClassShift = 13, kWhoProcess = 1, kLowest = 7;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, tid, (kClassBestEffort << kClassShift) | kLowest);
}

struct Pool {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};

  // A pool of one thread is told so (concurrency hint 1): the scheduler then
  // never wakes another thread for work its own thread queued. `loop` marks
  // the thread as running that network loop.
  Pool(unsigned threads, const char* name, size_t loop = kNoLoop, bool background = false)
      : ctx(threads == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT) {
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([this, name, loop, background] {
        prepare_thread(name);
        if (background) lower_priority();
        t_net_loop = loop;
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
Pool& walk_pool() {
  static Pool* pool = new Pool(2, "holvik-walks", kNoLoop, true);
  return *pool;
}

Pool& watch_pool() {
  static Pool* pool = new Pool(1, "holvik-watch");
  return *pool;
}

// Four loops carry the proxies' connection rates with room to spare; more
// would only spread few connections thin.
constexpr unsigned kMaxNetLoops = 4;

struct NetLoops {
  std::vector<std::unique_ptr<Pool>> loops;
  NetLoops() {
    unsigned n = std::clamp(usable_cpus(), 1u, kMaxNetLoops);
    for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Pool>(1, "holvik-net", i));
  }
};

NetLoops& net_loops() {
  static NetLoops* loops = new NetLoops;
  return *loops;
}

}  // namespace

size_t net_loop_count() { return net_loops().loops.size(); }
asio::io_context& net_loop(size_t index) {
  auto& loops = net_loops().loops;
  return loops[index % loops.size()]->ctx;
}
std::optional<size_t> current_net_loop() {
  if (t_net_loop == kNoLoop) return std::nullopt;
  return t_net_loop;
}

asio::io_context& io() { return scheduler().ctx; }
asio::any_io_executor executor() { return scheduler().ctx.get_executor(); }
asio::io_context& blocking() { return blocking_pool().ctx; }
asio::io_context& watch_lane() { return watch_pool().ctx; }
asio::io_context& socket_loop(size_t index) {
  struct Loops {
    std::vector<std::unique_ptr<Pool>> loops;
    Loops() {
      unsigned n = std::clamp(usable_cpus(), 1u, kMaxNetLoops);
      for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Pool>(1, "holvik-socket"));
    }
  };
  static Loops* all = new Loops;
  return all->loops[index % all->loops.size()]->ctx;
}
asio::io_context& walks() { return walk_pool().ctx; }

asio::strand<asio::io_context::executor_type> task_strand() { return asio::make_strand(io()); }

void spawn(asio::awaitable<void> task) {
  asio::co_spawn(task_strand(), std::move(task), [](std::exception_ptr e) {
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
