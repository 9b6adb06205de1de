#include "network/browser_bridge.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "network/http_head.hpp"
#include "network/peer_pid.hpp"
#include "network/proxy_text.hpp"
#include "network/relay.hpp"
#include "network/sockets.hpp"
#include "util/format.hpp"
#include "util/runtime.hpp"
#include "util/unique_fd.hpp"

namespace holvik::network::browser_bridge {
namespace {

using asio::ip::tcp;

constexpr size_t kReadBuffer = 8192;
// The rewriter decides within the cap on counted bytes; line endings made of
// many CRs are the only bytes it does not count, and the request line's are
// bounded by its own raw cap. Past this the buffer never needs to grow.
constexpr size_t kMaxBuffered = 2 * kMaxBridgeHeadBytes + kReadBuffer;
// Connections waiting for their lookup. A flood beyond this is dropped at
// once; those in it are judged together, so it costs one lsof run, not one
// per connection.
constexpr size_t kMaxPendingLookups = 4096;

// Every connection waiting to be attributed is answered by the next run of
// lsof, which lists every established connection of the system: a flood of
// connections from another local process costs one run, not one each, and
// the browser's own connection is judged within two runs however many
// strangers arrive around it. One run at a time per bridge, on the blocking
// pool.
class LookupBatcher : public std::enable_shared_from_this<LookupBatcher> {
 public:
  LookupBatcher(uint16_t bridge_port, std::chrono::milliseconds time_limit)
      : bridge_port_(bridge_port), time_limit_(time_limit) {}

  // Waits (on the caller's loop) for the verdict on one connection.
  asio::awaitable<bool> descends_from(tcp::endpoint peer, uint32_t armed) {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex, peer, armed);
    // A run that never answers (lsof stuck past its own limit) must not
    // hold the connection for ever.
    waiter->timer.expires_after(2 * time_limit_ + std::chrono::seconds(1));
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() >= kMaxPendingLookups) co_return false;
      waiting_.push_back(waiter);
      start = !running_;
      running_ = true;
    }
    if (start) asio::post(util::runtime::blocking(), [self = shared_from_this()] { self->run(); });
    asio::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return waiter->passed.value_or(false);
  }

 private:
  struct Waiter {
    Waiter(const asio::any_io_executor& ex, tcp::endpoint p, uint32_t a) : timer(ex), peer(p), armed(a) {}
    asio::steady_timer timer;
    tcp::endpoint peer;
    uint32_t armed;
    std::optional<bool> passed;  // set on the waiter's loop
  };

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Waiter>> batch;
      {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
          running_ = false;
          return;
        }
        batch.swap(waiting_);
      }
      std::vector<tcp::endpoint> peers;
      for (const auto& w : batch) peers.push_back(w->peer);
      std::vector<std::optional<uint32_t>> pids;
      try {
        pids = peer_pid::peer_pids_for_loopback_tcp(peers, bridge_port_, time_limit_);
      } catch (const std::exception&) {
        pids.assign(batch.size(), std::nullopt);  // a lookup that failed is a refusal
      }
      for (size_t i = 0; i < batch.size(); ++i) {
        bool passed = false;
        try {
          passed = pids[i] && peer_pid::pid_descends_from(*pids[i], batch[i]->armed);
        } catch (const std::exception&) {
        }
        auto& w = batch[i];
        asio::post(w->timer.get_executor(), [w, passed] {
          w->passed = passed;
          w->timer.cancel();
        });
      }
    }
  }

  const uint16_t bridge_port_;
  const std::chrono::milliseconds time_limit_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Waiter>> waiting_;
  bool running_ = false;
};

// Read-only after start, except the armed id.
struct Shared {
  std::string authorization;
  uint16_t proxy_port = 0;
  uint16_t bridge_port = 0;
  BridgeOptions options;
  std::shared_ptr<ArmedPid> armed;
  std::shared_ptr<LookupBatcher> lookups;
  // The bridge's share of the process's descriptors.
  std::shared_ptr<DescriptorShare> descriptors;
};

// The client's head, rewritten, and what it sent after it. Empty when the
// connection is to be closed without a word.
struct Rewritten {
  std::string bytes;  // the new head followed by the client's early bytes
};

asio::awaitable<std::optional<Rewritten>> read_and_rewrite(tcp::socket& client, const Shared& shared) {
  BridgeHeadRewriter rewriter(shared.authorization);
  std::string buffer(kReadBuffer, '\0');
  size_t filled = 0;
  SocketDeadline deadline(client, shared.options.head_time_limit);
  asio::error_code ec;
  for (;;) {
    if (filled == buffer.size()) {
      if (buffer.size() >= kMaxBuffered) co_return std::nullopt;
      buffer.resize(std::min(buffer.size() * 2, kMaxBuffered));
    }
    size_t n = co_await read_some(client, buffer.data() + filled, buffer.size() - filled, ec, &deadline);
    if (ec) co_return std::nullopt;  // end of stream before the head ended, too
    filled += n;
    BridgeScan scan = rewriter.scan(std::string_view(buffer.data(), filled));
    if (scan.kind == BridgeScan::kRefuse) co_return std::nullopt;
    if (scan.kind == BridgeScan::kDone) {
      Rewritten out;
      out.bytes.reserve(rewriter.head().size() + (filled - scan.consumed));
      out.bytes = rewriter.head();
      out.bytes.append(buffer.data() + scan.consumed, filled - scan.consumed);
      co_return out;
    }
  }
}

// `slot` is held, in the coroutine frame, for as long as the connection lives.
asio::awaitable<void> handle_connection(util::UniqueFd fd, [[maybe_unused]] ConnectionSlot slot, tcp::endpoint peer, uint32_t armed,
                                        std::shared_ptr<Shared> shared) {
  auto ex = co_await asio::this_coro::executor;
  auto adopted = adopt_socket(ex, std::move(fd), tcp::v4());
  if (!adopted) co_return;
  tcp::socket& client = *adopted;

  if (!co_await shared->lookups->descends_from(peer, armed)) co_return;

  auto rewritten = co_await read_and_rewrite(client, *shared);
  if (!rewritten) co_return;

  auto proxy = co_await connect_tcp("127.0.0.1", shared->proxy_port, shared->options.head_time_limit);
  if (!proxy) co_return;
  prepare_for_relay(client);
  prepare_for_relay(*proxy);
  // The relay writes the head and the early bytes to the proxy first, then
  // copies both ways until both have ended.
  std::string head = std::move(rewritten->bytes);
  rewritten.reset();
  co_await relay::relay(client, *proxy, head, shared->descriptors.get());
}

}  // namespace

std::string BridgeBindError::text() const {
  return util::format("bind browser proxy bridge on {}: {}", address, error);
}

void BrowserProxyBridgeHandle::arm(uint32_t pid) {
  if (armed) armed->store(pid < 2 ? 0 : pid, std::memory_order_release);
}

BrowserProxyBridgeHandle::~BrowserProxyBridgeHandle() {
  if (stop) stop->send({});
}

std::string basic_auth_value(std::string_view token) { return proxy::basic_auth_value(token); }

util::Result<BrowserProxyBridgeHandle, BridgeBindError> start_browser_proxy_bridge(uint16_t proxy_port,
                                                                                  std::string_view proxy_token,
                                                                                  BridgeOptions options) {
  auto loop = listener_loop();
  ListenError error;
  auto listener = listen_loopback(loop, &error);
  if (!listener)
    return util::Err(BridgeBindError{error.after_bind ? "127.0.0.1:<ephemeral>" : "127.0.0.1:0",
                                     util::os_error_text(error.error_number)});
  auto [stop_sender, stop_receiver] = async::Signal::make();
  auto shared = std::make_shared<Shared>();
  shared->authorization = basic_auth_value(proxy_token);
  shared->proxy_port = proxy_port;
  shared->bridge_port = listener->port;
  shared->options = options;
  shared->armed = std::make_shared<ArmedPid>(0);
  shared->lookups = std::make_shared<LookupBatcher>(listener->port, options.lookup_time_limit);

  BrowserProxyBridgeHandle handle;
  handle.armed = shared->armed;
  handle.port = listener->port;
  auto descriptors = DescriptorShare::make();
  shared->descriptors = descriptors;
  serve_until_stopped(std::move(listener->acceptor), std::move(stop_receiver), options.max_connections,
                      std::move(descriptors),
                      [shared = std::move(shared)](util::UniqueFd fd, const tcp::endpoint& peer, ConnectionSlot slot,
                                                   const asio::any_io_executor& ex) {
                        // Read once per connection; arming can change it between connections.
                        uint32_t armed = shared->armed->load(std::memory_order_acquire);
                        if (armed == 0) {
                          return;  // not armed: fd closes here, unread
                        }
                        asio::co_spawn(ex,
                                       handle_connection(std::move(fd), std::move(slot), peer, armed, shared),
                                       report_task_end);
                      });
  handle.stop = std::move(stop_sender);
  return handle;
}

}  // namespace holvik::network::browser_bridge
