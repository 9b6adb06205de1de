#include "network/proxy.hpp"


#include <algorithm>
#include <atomic>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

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

// Lookups a session may start: `per_second` on average, `burst` at once.
class LookupRate {
 public:
  LookupRate(double per_second, double burst)
      : per_second_(per_second), burst_(burst), tokens_(burst), last_(std::chrono::steady_clock::now()) {}
  bool take() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * per_second_);
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  std::mutex mutex_;
  const double per_second_, burst_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

// The session's tunnels per destination (address and port). Each uses a
// local port towards it, and the system has one range of those per
// destination for every session together.
class DestinationCounts : public std::enable_shared_from_this<DestinationCounts> {
 public:
  // One tunnel to a destination while held.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : counts_(std::move(o.counts_)), key_(o.key_) {}
    Slot& operator=(Slot&& o) noexcept {
      release();
      counts_ = std::move(o.counts_);
      key_ = o.key_;
      return *this;
    }
    ~Slot() { release(); }
    void release() {
      if (auto c = std::exchange(counts_, nullptr)) c->give_back(key_);
    }

   private:
    friend class DestinationCounts;
    Slot(std::shared_ptr<DestinationCounts> counts, tcp::endpoint key) : counts_(std::move(counts)), key_(key) {}
    std::shared_ptr<DestinationCounts> counts_;
    tcp::endpoint key_;
  };

  explicit DestinationCounts(size_t cap) : cap_(cap) {}

  std::optional<Slot> take(const tcp::endpoint& to) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(to);
    if (it == open_.end()) {
      // Destinations with nothing open are kept for the next tunnel (no
      // allocation per tunnel) until there are many of them.
      if (open_.size() >= kKept) std::erase_if(open_, [](const auto& e) { return e.second == 0; });
      it = open_.emplace(to, 0).first;
    }
    if (it->second >= cap_) return std::nullopt;
    ++it->second;
    return Slot(shared_from_this(), to);
  }

 private:
  static constexpr size_t kKept = 1024;
  void give_back(const tcp::endpoint& key) {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(key); it != open_.end()) --it->second;
  }

  const size_t cap_;
  std::mutex mutex_;
  std::map<tcp::endpoint, size_t> open_;
};

// A lookup on its way, for the connections of its loop that want the same
// name meanwhile: they wait for its end instead of each taking a lookup of
// their own. Touched only on its loop.
struct PendingLookup {
  enum class Outcome { kRunning, kAnswered, kFailed, kAbandoned };
  explicit PendingLookup(const asio::any_io_executor& loop) : ended(loop) {
    ended.expires_at(std::chrono::steady_clock::time_point::max());
  }
  asio::steady_timer ended;  // cancelled when the lookup ends, waking them all
  Outcome outcome = Outcome::kRunning;
  std::vector<asio::ip::address> addresses;  // when answered
};

// The session's recent answers (kept per network loop), so that a tool reaching the same hosts
// again and again neither waits for nor spends a lookup (nor a query to
// the resolver every session shares). Kept for the answer's time to live,
// at most a minute; only answers with addresses. Names are compared
// without regard to ASCII case, as DNS does. Beside them, the lookups on
// their way, so that when an answer runs out under a tool reaching that
// host from many connections at once, one lookup serves them all (not one
// each, which would run into the session's lookups in flight and its rate
// and refuse the rest).
class AnswerCache {
 public:
  static constexpr std::chrono::seconds kLongest{60};
  static constexpr size_t kEntries = 512;

  std::optional<std::vector<asio::ip::address>> find(std::string_view host) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(host);
    if (it == entries_.end()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= it->second.until) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.addresses;
  }
  void keep(std::string_view host, const std::vector<asio::ip::address>& addresses, std::chrono::seconds ttl) {
    if (addresses.empty() || ttl.count() <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kEntries) {
      std::erase_if(entries_, [&](const auto& e) { return now >= e.second.until; });
      if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    }
    entries_.insert_or_assign(std::string(host), Entry{addresses, now + std::min(ttl, std::chrono::seconds(kLongest))});
  }

  // Only on this cache's own loop, never from elsewhere.
  std::shared_ptr<PendingLookup> pending(std::string_view host) const {
    auto it = pending_.find(host);
    return it == pending_.end() ? nullptr : it->second;
  }
  std::shared_ptr<PendingLookup> start(std::string_view host, const asio::any_io_executor& loop) {
    auto p = std::make_shared<PendingLookup>(loop);
    pending_.insert_or_assign(std::string(host), p);
    return p;
  }
  // Tells the lookup's waiters how it ended (once).
  void finish(std::string_view host, const std::shared_ptr<PendingLookup>& p, PendingLookup::Outcome outcome,
              std::vector<asio::ip::address> addresses = {}) {
    if (p->outcome != PendingLookup::Outcome::kRunning) return;
    if (auto it = pending_.find(host); it != pending_.end() && it->second == p) pending_.erase(it);
    p->outcome = outcome;
    p->addresses = std::move(addresses);
    p->ended.cancel();
  }

 private:
  struct Entry {
    std::vector<asio::ip::address> addresses;
    std::chrono::steady_clock::time_point until;
  };
  // Orders names as DNS compares them: ASCII letters without case.
  struct NoCase {
    using is_transparent = void;
    static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    bool operator()(std::string_view a, std::string_view b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](char x, char y) { return lower(x) < lower(y); });
    }
  };
  std::mutex mutex_;
  std::map<std::string, Entry, NoCase> entries_;
  std::map<std::string, std::shared_ptr<PendingLookup>, NoCase> pending_;
};

// Tunnels one session may hold to one destination when not given: a
// sixteenth of the system's local port range, so that one session cannot
// use up the ports other sessions need to reach the same server.
size_t derived_destination_cap() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  long low = 0, high = 0;
  if (!(in >> low >> high) || high < low) return 1024;
  return std::max<size_t>(16, static_cast<size_t>(high - low + 1) / 16);
}

// Read-only after start; shared by every connection.
struct Config {
  std::vector<std::string> expected_domains;
  std::vector<std::string> blocked_hosts;
  std::vector<asio::ip::address> blocked_addresses;  // the entries that are addresses
  std::string expected_authorization;
  ProxyOptions options;
  std::shared_ptr<HeadWaiters> head_waiters;
  std::shared_ptr<EventBatches> events;
  // Name lookups of this session in flight, and the pace they may start at.
  std::shared_ptr<std::atomic<size_t>> lookups = std::make_shared<std::atomic<size_t>>(0);
  std::unique_ptr<LookupRate> lookup_rate;
  // One per network loop, so that loops never wait for each other on it.
  std::vector<std::unique_ptr<AnswerCache>> answers;
  AnswerCache& answers_here() const { return *answers[util::runtime::current_net_loop().value_or(0) % answers.size()]; }
  std::shared_ptr<DestinationCounts> destinations;
  // The session's share of the process's descriptors.
  std::shared_ptr<DescriptorShare> descriptors = DescriptorShare::make();
};

// Descriptors a lookup is charged (its share of the loop's resolver
// sockets: a UDP one, and a TCP one when an answer is too long for UDP).
constexpr size_t kLookupDescriptors = 2;

// One of the session's lookups in flight, while it is held.
class LookupSlot {
 public:
  // The slot, or the status of the refusal.
  static std::variant<LookupSlot, std::string_view> take(const Config& config) {
    if (config.lookups->fetch_add(1) >= config.options.max_lookups) {
      config.lookups->fetch_sub(1);
      return kStatusTooManyLookups;
    }
    LookupSlot slot(config.lookups);
    auto held = config.descriptors->take(kLookupDescriptors);
    if (!held) return kStatusShareFull;
    if (!config.lookup_rate->take()) return kStatusLookupRate;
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
  std::optional<tcp::socket> socket;
  DestinationCounts::Slot destination;  // while the tunnel is open
  // Without a socket: what the client is told and the event's status.
  std::string_view reply;
  std::string_view status;
};

Reached refused(std::string_view reply, std::string_view status) {
  Reached r;
  r.reply = reply;
  r.status = status;
  return r;
}

// Ends a loop's lookup for its waiters however the looking coroutine
// ends, even when it is dropped on its way (the server stopping).
class PendingGuard {
 public:
  PendingGuard(AnswerCache& answers, std::string_view host, std::shared_ptr<PendingLookup> p)
      : answers_(answers), host_(host), p_(std::move(p)) {}
  ~PendingGuard() {
    if (p_) answers_.finish(host_, p_, PendingLookup::Outcome::kAbandoned);
  }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  void finish(PendingLookup::Outcome outcome, std::vector<asio::ip::address> addresses = {}) {
    if (p_) answers_.finish(host_, p_, outcome, std::move(addresses));
  }

 private:
  AnswerCache& answers_;
  std::string_view host_;
  std::shared_ptr<PendingLookup> p_;
};

// The addresses of `host`: from the session's answers, from a lookup of
// this loop already on its way for the same name (waited for, not
// repeated), or from a lookup of its own; otherwise the refusal. A lookup
// waited for that was dropped because its own client left is not this
// client's failure: it looks again.
asio::awaitable<std::variant<std::vector<asio::ip::address>, Reached>> addresses_of(
    const std::string& host, std::chrono::steady_clock::time_point until, const Config& config,
    tcp::socket& client) {
  using Outcome = PendingLookup::Outcome;
  AnswerCache& answers = config.answers_here();
  // Off the network loops (no single thread to wait on) every connection
  // looks up for itself.
  const bool on_loop = util::runtime::current_net_loop().has_value();
  for (;;) {
    // (No co_await inside a condition or an argument here: g++ 12 gets
    // the lifetime of the temporaries around one wrong in coroutines.)
    std::optional<std::vector<asio::ip::address>> kept = answers.find(host);
    if (kept) co_return std::move(*kept);
    std::shared_ptr<PendingLookup> running;
    if (on_loop) running = answers.pending(host);
    if (running) {
      asio::error_code ignored;
      co_await running->ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (running->outcome == Outcome::kAnswered) co_return std::vector<asio::ip::address>(running->addresses);
      if (running->outcome == Outcome::kFailed || std::chrono::steady_clock::now() >= until)
        co_return refused(kReplyBadGateway, kStatusLookupFailed);
      continue;
    }
    auto slot = LookupSlot::take(config);
    if (auto* status = std::get_if<std::string_view>(&slot))
      co_return refused(*status == kStatusShareFull ? kReplyBusy : kReplyBadGateway, *status);
    const auto loop = co_await asio::this_coro::executor;
    std::shared_ptr<PendingLookup> started;
    if (on_loop) started = answers.start(host, loop);
    PendingGuard mine(answers, host, std::move(started));
    std::chrono::seconds ttl{0};
    auto found = co_await resolve_name(host, until, config.options.name_servers, &client, &ttl);
    // Whatever became of it, the name went out: the user sees it.
    if (!found || found->empty()) {
      // No answer in time, or none with an address, is the same for its
      // waiters; a client that left abandons only its own request.
      const bool failed = found || std::chrono::steady_clock::now() >= until;
      mine.finish(failed ? Outcome::kFailed : Outcome::kAbandoned);
      co_return refused(kReplyBadGateway, kStatusLookupFailed);
    }
    answers.keep(host, *found, ttl);
    mine.finish(Outcome::kAnswered, *found);
    co_return std::move(*found);
  }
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
  if (!destination || environment::host_blocked(host, config.blocked_hosts))
    co_return refused(kReplyForbidden, kStatusBlocked);
  const auto until = std::chrono::steady_clock::now() + config.options.connect_time_limit;
  std::vector<asio::ip::address> resolved;
  if (destination->literal) {
    resolved.push_back(*destination->literal);
  } else {
    auto found = co_await addresses_of(destination->host, until, config, client);
    if (auto* refusal = std::get_if<Reached>(&found)) co_return std::move(*refusal);
    resolved = std::move(std::get<0>(found));
  }
  // Every address is checked, and only checked addresses are connected to:
  // no second lookup can answer differently.
  auto checked = checked_endpoints(resolved, port, config.blocked_addresses);
  if (std::holds_alternative<Refusal>(checked)) co_return refused(kReplyForbidden, kStatusBlocked);
  bool full = false, tried = false;
  for (auto& ep : std::get<0>(checked)) {
    auto slot = config.destinations->take(ep);
    if (!slot) {
      full = true;
      continue;
    }
    tried = true;
    if (auto socket = co_await connect_first(std::vector<tcp::endpoint>(1, ep), until)) {
      Reached out;
      out.socket = std::move(socket);
      out.destination = std::move(*slot);
      co_return out;
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  if (full && !tried) co_return refused(kReplyBusy, kStatusDestinationFull);
  co_return refused(kReplyBadGateway, kStatusConnectFailed);
}

// Tunnels relaying on each network loop.
std::vector<std::atomic<size_t>>& relay_counts() {
  static auto* counts = new std::vector<std::atomic<size_t>>(std::max<size_t>(util::runtime::net_loop_count(), 1));
  return *counts;
}

// Counts a relay on its loop while held.
class RelayCount {
 public:
  explicit RelayCount(size_t loop) : count_(relay_counts()[loop]) { count_.fetch_add(1); }
  ~RelayCount() { count_.fetch_sub(1); }
  RelayCount(const RelayCount&) = delete;
  RelayCount& operator=(const RelayCount&) = delete;

 private:
  std::atomic<size_t>& count_;
};

asio::awaitable<relay::Outcome> relay_moved(util::UniqueFd client_fd, util::UniqueFd upstream_fd, tcp upstream_protocol,
                                            std::string early, DescriptorShare* descriptors, size_t loop) {
  const auto ex = co_await asio::this_coro::executor;
  auto client = adopt_socket(ex, std::move(client_fd), tcp::v4());
  auto upstream = adopt_socket(ex, std::move(upstream_fd), upstream_protocol);
  if (!client || !upstream) co_return relay::Outcome{};
  RelayCount counted(loop);
  co_return co_await relay::relay(*client, *upstream, early, descriptors);
}

// Relays the tunnel where no other tunnel relays, when its own loop has
// one. Each loop takes whichever connection it is awake for first, so
// tunnels opened one after another (a tool's parallel downloads) often all
// land on one loop and share its thread while the others idle. A tunnel
// that starts on a loop already relaying another moves to a loop relaying
// none (its two sockets handed over once, its end reported back once);
// otherwise it stays: a lone tunnel never moves, and once every loop
// relays something (many clients), none does. A move is only ever made
// towards an idle loop because it costs two hand-overs between threads,
// which a stream of short tunnels would pay on every one of them.
asio::awaitable<relay::Outcome> relay_on_an_idle_loop(tcp::socket& client, tcp::socket& upstream, std::string early,
                                                    DescriptorShare* descriptors) {
  const auto here = util::runtime::current_net_loop();
  auto& counts = relay_counts();
  const size_t home = here.value_or(0) % counts.size();
  size_t target = home;
  if (here && counts[home].load() > 0)
    for (size_t i = 0; i < counts.size(); ++i)
      if (counts[i].load() == 0) {
        target = i;
        break;
      }
  if (target != home) {
    asio::error_code ec;
    const tcp protocol = upstream.local_endpoint(ec).protocol();
    util::UniqueFd client_fd, upstream_fd;
    if (!ec) client_fd.reset(client.release(ec));
    if (!ec) upstream_fd.reset(upstream.release(ec));
    if (ec) co_return relay::Outcome{};
    auto moved = relay_moved(std::move(client_fd), std::move(upstream_fd), protocol, std::move(early), descriptors,
                             target);
    auto relayed = asio::co_spawn(util::runtime::net_loop(target).get_executor(), std::move(moved),
                                  asio::use_awaitable);
    co_return co_await std::move(relayed);
  }
  RelayCount counted(home);
  co_return co_await relay::relay(client, upstream, early, descriptors);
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
  if (!upstream.socket) {
    co_await reply(client, upstream.reply);
    emit(events, "CONNECT", std::move(host), port, 0, expected, upstream.status);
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
  relay::Outcome outcome =
      co_await relay_on_an_idle_loop(client, *upstream.socket, std::move(early), config->descriptors.get());
  upstream.destination.release();
  emit(events, "CONNECT", std::move(host), port, outcome.ok ? outcome.bytes : 0, expected, kStatusTunnel);
}

}  // namespace

std::vector<size_t> relays_per_loop() {
  std::vector<size_t> out;
  for (const auto& c : relay_counts()) out.push_back(c.load());
  return out;
}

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
  if (options.max_tunnels_per_destination == 0) options.max_tunnels_per_destination = derived_destination_cap();
  config->head_waiters = std::make_shared<HeadWaiters>(options.max_unauthenticated);
  config->options = options;
  config->lookup_rate = std::make_unique<LookupRate>(options.lookups_per_second, options.lookup_burst);
  config->destinations = std::make_shared<DestinationCounts>(options.max_tunnels_per_destination);
  for (size_t i = 0; i < std::max<size_t>(util::runtime::net_loop_count(), 1); ++i)
    config->answers.push_back(std::make_unique<AnswerCache>());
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
