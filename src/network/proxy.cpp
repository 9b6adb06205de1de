#include "network/proxy.hpp"


#include <algorithm>
#include <atomic>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "environment/hosts.hpp"
#include "network/destination.hpp"
#include "network/event_batches.hpp"
#include "network/head_waiters.hpp"
#include "network/http_head.hpp"
#include "network/relay.hpp"
#include "network/resolver.hpp"
#include "network/sockets.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/unique_fd.hpp"

namespace holvik::network::proxy {
namespace {

using asio::ip::tcp;

constexpr std::string_view kLogTarget = "holvik_desktop_lib::network::proxy";
constexpr size_t kFirstReadBuffer = 8192;
// Connections still delivering their head, per proxy, at most (each may
// hold a head buffer of up to 72 KiB).
constexpr size_t kMaxUnauthenticated = 256;

// Read-only after start; shared by every connection.
struct Config {
  std::vector<std::string> expected_domains;
  std::vector<std::string> blocked_hosts;
  std::vector<asio::ip::address> blocked_addresses;  // the entries that are addresses
  std::string expected_authorization;
  ProxyOptions options;
  std::shared_ptr<HeadWaiters> head_waiters;
  std::shared_ptr<EventBatches> events;
  // Name lookups of this session in flight.
  std::shared_ptr<std::atomic<size_t>> lookups = std::make_shared<std::atomic<size_t>>(0);
  // The session's share of the process's descriptors.
  std::shared_ptr<DescriptorShare> descriptors = DescriptorShare::make();
};

// Descriptors a lookup may hold (its UDP socket, and a TCP one when an
// answer is too long for UDP).
constexpr size_t kLookupDescriptors = 2;

// One of the session's lookups in flight, while it is held.
class LookupSlot {
 public:
  static std::optional<LookupSlot> take(const Config& config) {
    if (config.lookups->fetch_add(1) >= config.options.max_lookups) {
      config.lookups->fetch_sub(1);
      return std::nullopt;
    }
    LookupSlot slot(config.lookups);
    auto held = config.descriptors->take(kLookupDescriptors);
    if (!held) return std::nullopt;
    slot.descriptors_ = std::move(*held);
    return slot;
  }
  LookupSlot(LookupSlot&& other) noexcept
      : count_(std::move(other.count_)), descriptors_(std::move(other.descriptors_)) {}
  LookupSlot& operator=(LookupSlot&&) = delete;
  ~LookupSlot() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  explicit LookupSlot(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) {}
  std::shared_ptr<std::atomic<size_t>> count_;
  DescriptorHold descriptors_;
};

bool is_connect(std::string_view method) {
  static constexpr std::string_view kConnect = "CONNECT";
  if (method.size() != kConnect.size()) return false;
  for (size_t i = 0; i < kConnect.size(); ++i) {
    char c = method[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kConnect[i]) return false;
  }
  return true;
}

bool is_expected(const Config& config, std::string_view host) {
  return std::any_of(config.expected_domains.begin(), config.expected_domains.end(),
                     [&](const std::string& d) { return d == host; });
}

void emit(EventBatches& events, std::string_view method, std::string host, uint16_t port, uint64_t bytes,
          bool expected, std::string_view status) {
  events.emit(NetEvent{now_ms(), std::string(method), std::move(host), port, bytes, expected, std::string(status)});
}

// Writes a reply, ignoring errors. What the client sent beyond its head is
// dropped so that the close that follows is a FIN, not a reset that could
// destroy the reply on its way.
asio::awaitable<void> reply(tcp::socket& client, std::string_view bytes) {
  asio::error_code ec;
  co_await write_all(client, bytes, ec);
  drain_pending(client);
}

struct Head {
  std::string bytes;  // everything read; the head is its first `length` bytes
  size_t length = 0;
};

// Reads the request head within the cap and the time limit. Empty when the
// connection is to be closed without reply or event.
asio::awaitable<std::optional<Head>> read_head(tcp::socket& client, const ProxyOptions& options) {
  Head head;
  head.bytes.resize(kFirstReadBuffer);
  size_t filled = 0;
  ProxyHeadScanner scanner;
  SocketDeadline deadline(client, options.head_time_limit);
  asio::error_code ec;
  for (;;) {
    if (filled == head.bytes.size())
      head.bytes.resize(std::min(head.bytes.size() * 2, kMaxProxyHeadBytes + kFirstReadBuffer));
    size_t n = co_await read_some(client, head.bytes.data() + filled, head.bytes.size() - filled, ec, &deadline);
    if (ec == asio::error::eof) {
      // The client stopped sending: what came so far is the head.
      head.bytes.resize(filled);
      head.length = filled;
      co_return head;
    }
    if (ec) co_return std::nullopt;
    filled += n;
    HeadEnd end = scanner.scan(std::string_view(head.bytes.data(), filled));
    if (end.kind == HeadEnd::kTooLarge) co_return std::nullopt;
    if (end.kind == HeadEnd::kFound) {
      head.bytes.resize(filled);
      head.length = end.length;
      co_return head;
    }
  }
}

struct Reached {
  bool refused = false;  // 403 and a "blocked" event
  bool too_many_lookups = false;  // 502 at once, with an event
  std::optional<tcp::socket> socket;  // empty (and not refused): 502, no event
};

Reached refused() {
  Reached r;
  r.refused = true;
  return r;
}

// From the host a tool asked for to a connected upstream. A coroutine of
// its own, so that what it needs on the way is not kept in the frame of a
// tunnel that may stay open for hours.
asio::awaitable<Reached> reach(const std::string& host, uint16_t port, bool bracketed, const Config& config,
                               tcp::socket& client) {
  // A host that is neither a strict address literal nor a plain name could
  // be read one way here and another way by the resolver: refused before
  // any lookup (and shown to the user as it was written).
  auto destination = parse_destination(host, port, bracketed);
  if (!destination || environment::host_blocked(host, config.blocked_hosts)) co_return refused();
  const auto until = std::chrono::steady_clock::now() + config.options.connect_time_limit;
  std::vector<asio::ip::address> resolved;
  if (destination->literal) {
    resolved.push_back(*destination->literal);
  } else {
    auto slot = LookupSlot::take(config);
    if (!slot) {
      Reached busy;
      busy.too_many_lookups = true;
      co_return busy;
    }
    auto found = co_await resolve_name(destination->host, until, config.options.name_servers, &client);
    if (!found) co_return Reached{};
    resolved = std::move(*found);
  }
  // Every address is checked, and only checked addresses are connected to:
  // no second lookup can answer differently.
  auto checked = checked_endpoints(resolved, port, config.blocked_addresses);
  if (std::holds_alternative<Refusal>(checked)) co_return refused();
  Reached out;
  out.socket = co_await connect_first(std::move(std::get<0>(checked)), until);
  co_return out;
}

// `slot` is held, in the coroutine frame, for as long as the connection lives.
asio::awaitable<void> handle_connection(util::UniqueFd fd, [[maybe_unused]] ConnectionSlot slot,
                                        std::shared_ptr<const Config> config) {
  auto ex = co_await asio::this_coro::executor;
  EventBatches& events = *config->events;
  auto adopted = adopt_socket(ex, std::move(fd), tcp::v4());
  if (!adopted) co_return;
  tcp::socket& client = *adopted;

  auto waiting = config->head_waiters->enter(ex, client);
  auto head = co_await read_head(client, config->options);
  const bool evicted = waiting->evicted;
  config->head_waiters->leave(waiting);
  waiting.reset();  // not kept for the life of a tunnel
  if (!head) {
    if (evicted) co_await reply(client, kReplyBusy);
    co_return;
  }
  auto request = parse_proxy_head(std::string_view(head->bytes.data(), head->length));
  if (!request) co_return;
  const std::string method = std::move(request->method);
  const std::string target = std::move(request->target);

  const std::string* provided = request->first("proxy-authorization");
  std::string_view credentials = provided ? std::string_view(*provided) : std::string_view();
  const std::string& expected_auth = config->expected_authorization;
  std::string_view failure;
  if (credentials.size() != expected_auth.size())
    failure = credentials.empty() ? kStatusAuthMissing : kStatusAuthInvalid;
  else if (!credentials_match(credentials, expected_auth))
    failure = kStatusAuthInvalid;
  if (!failure.empty()) {
    util::log::warn(kLogTarget,
                    "proxy {} for {} {} \xE2\x80\x94 sandbox tool isn't sending a valid Proxy-Authorization header",
                    failure, method, target);
    if (is_connect(method)) {
      auto [host, port] = split_host_port(target, 443);
      emit(events, method, std::move(host), port, 0, false, failure);
    } else {
      emit(events, method, target, 0, 0, false, failure);
    }
    co_await reply(client, auth_required_reply());
    co_return;
  }

  if (!is_connect(method)) {
    std::string host_text;
    if (const std::string* h = request->first("host"))
      host_text = *h;
    else
      host_text = extract_host_from_absolute_url(target).value_or("?");
    auto [host, port] = split_host_port(host_text, 80);
    bool expected = is_expected(*config, host);
    co_await reply(client, plain_refused_reply());
    emit(events, method, std::move(host), port, kPlainBody.size(), expected, kStatusPlainRefused);
    co_return;
  }

  auto [host, port] = split_host_port(target, 443);
  bool expected = is_expected(*config, host);
  Reached upstream = co_await reach(host, port, target.starts_with('['), *config, client);
  if (upstream.too_many_lookups) {
    co_await reply(client, kReplyBadGateway);
    emit(events, "CONNECT", std::move(host), port, 0, expected, kStatusTooManyLookups);
    co_return;
  }
  if (upstream.refused) {
    co_await reply(client, kReplyForbidden);
    emit(events, "CONNECT", std::move(host), port, 0, expected, kStatusBlocked);
    co_return;
  }
  if (!upstream.socket) {
    co_await reply(client, kReplyBadGateway);
    co_return;
  }
  asio::error_code ec;
  co_await write_all(client, kReplyEstablished, ec);
  if (ec) co_return;
  emit(events, "CONNECT", host, port, 0, expected, kStatusOpen);

  prepare_for_relay(client);
  prepare_for_relay(*upstream.socket);
  // A tunnel may be held open for hours: keep only the early bytes (usually
  // the first TLS record, often nothing), not the head's buffer.
  std::string early = head->bytes.substr(head->length);
  head.reset();
  request.reset();
  relay::Outcome outcome = co_await relay::relay(client, *upstream.socket, early, config->descriptors.get());
  emit(events, "CONNECT", std::move(host), port, outcome.ok ? outcome.bytes : 0, expected, kStatusTunnel);
}

}  // namespace

std::string ProxyBindError::text() const { return util::format("bind error on {}: {}", address, error); }

ProxyHandle::~ProxyHandle() {
  if (stop) stop->send({});
}

util::Result<ProxyHandle, ProxyBindError> start_proxy(std::vector<std::string> expected_domains,
                                                      std::vector<std::string> blocked_hosts, ProxyOptions options) {
  auto loop = listener_loop();
  ListenError error;
  auto listener = listen_loopback(loop, &error);
  if (!listener)
    return util::Err(ProxyBindError{error.after_bind ? "127.0.0.1:<ephemeral>" : "127.0.0.1:0",
                                    util::os_error_text(error.error_number)});
  auto [stop_sender, stop_receiver] = async::Signal::make();
  auto [event_sender, event_receiver] = async::Channel<NetEvent>::make();
  auto config = std::make_shared<Config>();
  config->expected_domains = std::move(expected_domains);
  config->blocked_hosts = std::move(blocked_hosts);
  config->blocked_addresses = blocked_addresses(config->blocked_hosts);
  ProxyHandle handle;
  handle.token = generate_token();
  config->expected_authorization = basic_auth_value(handle.token);
  if (options.max_connections == 0) options.max_connections = derived_connection_cap();
  if (options.max_unauthenticated == 0)
    options.max_unauthenticated = std::clamp<size_t>(options.max_connections / 4, 1, kMaxUnauthenticated);
  config->options = options;
  config->head_waiters = std::make_shared<HeadWaiters>(options.max_unauthenticated);
  config->events = EventBatches::make(std::move(event_sender));
  handle.port = listener->port;
  auto descriptors = config->descriptors;
  std::shared_ptr<const Config> shared = std::move(config);
  serve_until_stopped(std::move(listener->acceptor), std::move(stop_receiver), options.max_connections,
                      std::move(descriptors),
                      [shared](util::UniqueFd fd, const tcp::endpoint&, ConnectionSlot slot,
                               const asio::any_io_executor& ex) {
                        asio::co_spawn(ex, handle_connection(std::move(fd), std::move(slot), shared), report_task_end);
                      });
  handle.stop = std::move(stop_sender);
  handle.events = std::move(event_receiver);
  return handle;
}

}  // namespace holvik::network::proxy
