#include "network/relay.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/defer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "network/sockets.hpp"
#include "util/unique_fd.hpp"

namespace holvik::network::relay {
namespace {

using asio::ip::tcp;

std::atomic<Mode> g_mode{Mode::kSplice};
std::atomic<bool> g_stall_clamp{true};

// Bytes moved per splice call, and the size asked for each pipe.
constexpr size_t kSpliceChunk = 256 * 1024;
// Until a direction has moved kProvenBytes its receiver has not shown that
// it reads, and each read takes at most kFirstChunk: a receiver that never
// reads then holds at most that much in the pipe, and the far side's
// receive window, which the kernel grows by what each read takes, grows
// less (a never-read tunnel pinned about a fifth more with full chunks).
constexpr size_t kFirstChunk = 64 * 1024;
constexpr uint64_t kProvenBytes = 1024 * 1024;
// Buffer of one direction in the copying mode.
constexpr size_t kCopyBuffer = 64 * 1024;
// A direction that always finds data gives the strand back after this many
// chunks, so the other direction and other work on the thread keep moving.
constexpr int kChunksPerTurn = 16;

struct Tunnel {
  tcp::socket& a;
  tcp::socket& b;
  DescriptorShare* descriptors = nullptr;
  bool failed = false;

  // An error in one direction ends the other too: its pending wait is
  // cancelled and it sees `failed` when it resumes.
  void fail() {
    if (failed) return;
    failed = true;
    asio::error_code ignored;
    a.cancel(ignored);
    b.cancel(ignored);
  }
};

struct Direction {
  bool ok = false;
  uint64_t bytes = 0;
};

bool shut_write(tcp::socket& s) { return ::shutdown(s.native_handle(), SHUT_WR) == 0; }

// Splicing into a socket whose peer is gone raises SIGPIPE: unlike send(),
// splice offers no MSG_NOSIGNAL. The signal is held back for the one call
// and, when it was raised, taken off this thread before the mask returns.
ssize_t splice_to_socket(int pipe_read, int socket, size_t len) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t m = ::splice(pipe_read, nullptr, socket, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  int saved = errno;
  if (!sigismember(&old, SIGPIPE)) {
    if (m < 0 && saved == EPIPE) {
      timespec zero{};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  errno = saved;
  return m;
}

struct Pipe {
  util::UniqueFd read_end, write_end;
};

// Empty pipes kept for the next burst. A direction holds a pipe only while
// bytes are on their way through it: an idle tunnel holds none, so a
// thousand open tunnels cost two descriptors each, not six, and do not eat
// into the user's pipe allowance (pipe-user-pages-soft), which every pipe
// counts against by its size whether or not it holds data.
class PipePool {
 public:
  std::optional<Pipe> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Pipe p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    // Larger bursts per system call; a pipe keeps its default size when the
    // system says no.
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
    return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
  }
  // Only for a pipe known to be empty; beyond the cap it is closed.
  void give_back(Pipe pipe) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kIdlePipes) idle_.push_back(std::move(pipe));
  }

 private:
  static constexpr size_t kIdlePipes = 32;
  std::mutex mutex_;
  std::vector<Pipe> idle_;
};

PipePool& pipes() {
  static PipePool* pool = new PipePool;  // worker threads may outlive static destruction
  return *pool;
}

// A direction whose receiver has stopped reading: after it has waited
// kStallTime to write, the socket it reads from is held to a small window
// (TCP_WINDOW_CLAMP, kStalledWindow), which lowers what that socket
// advertises from then on (never below what it already promised). A
// receiver that only lags (waits shorter than that) is never clamped. The
// value the socket had before is put back once the direction has read
// everything there was (the receiver keeps up again), and the window can
// grow again.
class StallClamp {
 public:
  StallClamp(tcp::socket& source, const asio::any_io_executor& ex)
      : state_(std::make_shared<State>(source.native_handle(), ex)) {}
  ~StallClamp() {
    release();
    state_->closed = true;
    state_->timer.cancel();
  }
  StallClamp(const StallClamp&) = delete;
  StallClamp& operator=(const StallClamp&) = delete;

  // Before waiting for the receiver; the timer is set once per stall, not
  // per wait.
  void waiting() {
    if (state_->applied || !g_stall_clamp.load(std::memory_order_relaxed)) return;
    state_->waiting = true;
    state_->since = std::chrono::steady_clock::now();
    if (!state_->armed) arm(state_, kStallTime);
  }
  void written() { state_->waiting = false; }
  void release() {
    State& s = *state_;
    s.waiting = false;
    if (!s.applied) return;
    s.applied = false;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &s.before, sizeof s.before);
  }

 private:
  static constexpr std::chrono::milliseconds kStallTime{50};
  struct State {
    State(int f, const asio::any_io_executor& ex) : fd(f), timer(ex) {}
    int fd;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point since;
    int before = 0;
    bool waiting = false, armed = false, applied = false, closed = false;
  };
  static void arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::duration after) {
    state->armed = true;
    state->timer.expires_after(after);
    state->timer.async_wait([state](const asio::error_code& ec) {
      state->armed = false;
      if (ec || state->closed || !state->waiting || state->applied) return;
      const auto waited = std::chrono::steady_clock::now() - state->since;
      if (waited < kStallTime) return arm(state, kStallTime - waited);
      socklen_t len = sizeof state->before;
      if (::getsockopt(state->fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &state->before, &len) != 0) return;
      int small = static_cast<int>(kStalledWindow);
      if (state->before <= small) return;
      state->applied = ::setsockopt(state->fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &small, sizeof small) == 0;
    });
  }
  std::shared_ptr<State> state_;
};

// kSplice: nullopt when no pipe could be had (descriptor limit); the
// direction then goes on by copying.
asio::awaitable<std::optional<Direction>> pump_splice(tcp::socket& from, tcp::socket& to, Tunnel& t,
                                                      uint64_t& moved) {
  asio::error_code ec;
  int turn = 0;
  const int in = from.native_handle();
  const int out = to.native_handle();
  StallClamp clamp(from, co_await asio::this_coro::executor);
  std::optional<Pipe> pipe;
  std::optional<DescriptorHold> pipe_charge;  // while the pipe is held
  for (;;) {
    if (t.failed) co_return Direction{};
    if (!pipe) {
      if (t.descriptors && !(pipe_charge = t.descriptors->take(2))) co_return std::nullopt;
      pipe = pipes().take();
      if (!pipe) co_return std::nullopt;
    }
    const size_t chunk = moved < kProvenBytes ? kFirstChunk : kSpliceChunk;
    ssize_t n = ::splice(in, nullptr, pipe->write_end.get(), nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        ssize_t m = splice_to_socket(pipe->read_end.get(), out, left);
        if (m > 0) {
          left -= static_cast<size_t>(m);
          moved += static_cast<uint64_t>(m);
        } else if (m < 0 && errno == EINTR) {
          continue;
        } else if (m < 0 && errno == EAGAIN) {
          clamp.waiting();
          co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
          clamp.written();
          if (ec || t.failed) {
            t.fail();
            co_return Direction{};
          }
        } else {
          t.fail();
          co_return Direction{};
        }
      }
      if (++turn == kChunksPerTurn) {
        turn = 0;
        co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      continue;
    }
    if (n == 0) {
      pipes().give_back(std::move(*pipe));
      if (!shut_write(to)) {
        t.fail();
        co_return Direction{};
      }
      co_return Direction{true, moved};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      t.fail();
      co_return Direction{};
    }
    // Nothing to read: the receiver keeps up, the window may grow again.
    clamp.release();
    // The pipe is empty: it goes back while we wait.
    pipes().give_back(std::move(*pipe));
    pipe.reset();
    pipe_charge.reset();
    turn = 0;
    co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || t.failed) {
      t.fail();
      co_return Direction{};
    }
  }
}

asio::awaitable<Direction> pump_copy(tcp::socket& from, tcp::socket& to, Tunnel& t) {
  asio::error_code ec;
  uint64_t moved = 0;
  auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  StallClamp clamp(from, co_await asio::this_coro::executor);
  for (;;) {
    ssize_t got = ::recv(from.native_handle(), buffer.get(), kCopyBuffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing to read: the receiver keeps up, the window may grow again.
      clamp.release();
      co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || t.failed) {
        t.fail();
        co_return Direction{};
      }
      continue;
    }
    size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    ec.clear();
    if (got == 0) ec = asio::error::eof;
    else if (got < 0) ec = asio::error_code(errno, asio::error::get_system_category());
    if (t.failed) co_return Direction{};
    if (ec == asio::error::eof) {
      if (!shut_write(to)) {
        t.fail();
        co_return Direction{};
      }
      co_return Direction{true, moved};
    }
    if (ec) {
      t.fail();
      co_return Direction{};
    }
    co_await write_all(to, std::string_view(buffer.get(), n), ec, [&clamp] { clamp.waiting(); });
    clamp.written();
    if (ec || t.failed) {
      t.fail();
      co_return Direction{};
    }
    moved += n;
  }
}

asio::awaitable<Direction> pump(tcp::socket& from, tcp::socket& to, Tunnel& t) {
  uint64_t moved = 0;
  if (g_mode.load(std::memory_order_relaxed) == Mode::kSplice) {
    if (auto done = co_await pump_splice(from, to, t, moved)) co_return *done;
  }
  Direction rest = co_await pump_copy(from, to, t);
  rest.bytes += moved;
  co_return rest;
}

}  // namespace

void set_mode(Mode mode) { g_mode.store(mode, std::memory_order_relaxed); }
void set_stall_clamp(bool on) { g_stall_clamp.store(on, std::memory_order_relaxed); }
Mode mode() { return g_mode.load(std::memory_order_relaxed); }

asio::awaitable<Outcome> relay(tcp::socket& a, tcp::socket& b, std::string_view early,
                               DescriptorShare* descriptors) {
  using namespace asio::experimental::awaitable_operators;
  asio::error_code ec;
  if (!early.empty()) {
    co_await write_all(b, early, ec);
    if (ec) co_return Outcome{};
  }
  Tunnel t{a, b, descriptors};
  auto [up, down] = co_await (pump(a, b, t) && pump(b, a, t));
  if (!up.ok || !down.ok || t.failed) co_return Outcome{};
  co_return Outcome{true, early.size() + up.bytes + down.bytes};
}

}  // namespace holvik::network::relay
