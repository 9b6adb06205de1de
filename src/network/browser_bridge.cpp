#include "network/browser_bridge.hpp"

#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "async/semaphore.hpp"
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
constexpr size_t kLookupPermits = 8;
// Connections waiting for (or running) a process lookup. A flood of
// connections beyond this is dropped at once instead of queueing thousands
// of lsof runs in front of the browser's own.
constexpr size_t kMaxPendingLookups = 256;

// Read-only after start, except the armed id.
struct Shared {
  std::string authorization;
  uint16_t proxy_port = 0;
  uint16_t bridge_port = 0;
  BridgeOptions options;
  std::shared_ptr<ArmedPid> armed;
  std::shared_ptr<async::AsyncSemaphore> lookups = std::make_shared<async::AsyncSemaphore>(kLookupPermits);
  std::atomic<size_t> pending_lookups{0};
};

// Counts a connection as pending a lookup for as long as it lives.
class LookupSlot {
 public:
  explicit LookupSlot(std::atomic<size_t>& counter) : counter_(counter) {
    admitted_ = counter_.fetch_add(1) < kMaxPendingLookups;
  }
  ~LookupSlot() { counter_.fetch_sub(1); }
  LookupSlot(const LookupSlot&) = delete;
  LookupSlot& operator=(const LookupSlot&) = delete;
  bool admitted() const { return admitted_; }

 private:
  std::atomic<size_t>& counter_;
  bool admitted_ = false;
};

// Who is on the other end, and do they descend from the armed process.
// Blocking: runs on the blocking pool.
struct PeerCheck {
  tcp::endpoint peer;
  uint16_t bridge_port;
  uint32_t armed;
  std::chrono::milliseconds time_limit;
  bool operator()() const {
    auto pid = peer_pid::peer_pid_for_loopback_tcp(peer, bridge_port, time_limit);
    return pid && peer_pid::pid_descends_from(*pid, armed);
  }
};

asio::awaitable<bool> peer_descends_from_armed(Shared& shared, const tcp::endpoint& peer, uint32_t armed) {
  LookupSlot slot(shared.pending_lookups);
  if (!slot.admitted()) co_return false;
  async::AsyncSemaphore::Permit permit = co_await shared.lookups->acquire();
  PeerCheck check{peer, shared.bridge_port, armed, shared.options.lookup_time_limit};
  bool passed = false;
  try {
    passed = co_await async::on_blocking_pool(std::move(check));
  } catch (const std::exception&) {
    passed = false;  // a lookup that failed is a refusal
  }
  co_return passed;
}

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

  if (!co_await peer_descends_from_armed(*shared, peer, armed)) co_return;

  auto rewritten = co_await read_and_rewrite(client, *shared);
  if (!rewritten) co_return;

  auto proxy = co_await connect_tcp("127.0.0.1", shared->proxy_port, shared->options.head_time_limit);
  if (!proxy) co_return;
  set_no_delay(client);
  set_no_delay(*proxy);
  // The relay writes the head and the early bytes to the proxy first, then
  // copies both ways until both have ended.
  std::string head = std::move(rewritten->bytes);
  rewritten.reset();
  co_await relay::relay(client, *proxy, head);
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

  BrowserProxyBridgeHandle handle;
  handle.armed = shared->armed;
  handle.port = listener->port;
  serve_until_stopped(std::move(listener->acceptor), std::move(stop_receiver), options.max_connections,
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
