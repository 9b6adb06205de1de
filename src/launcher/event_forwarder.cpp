/*
 * Passes proxy events on to the page, answers at once and refusals folded into counted rows.
 * forward_events() owns the one coalescer and loops: wait for an event, drain what else is ready,
 * then, if refusals are held, wait out the window and flush. As held rows go out last, an answer
 * can overtake refusals that came before it in the same round.
 */
#include "launcher/event_forwarder.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "network/proxy_text.hpp"

namespace holvik::launcher {
namespace {

namespace proxy = network::proxy;

// Events taken from the channel before the forwarder looks at its clock.
constexpr size_t kBatch = 4096;

void send(const shell::AppHandle& app, const std::string& session, const EventCoalescer::Out& out) {
  Json envelope = Json::object();
  envelope["session_id"] = session;
  envelope["event"] = proxy::to_json(out.event);
  // Left out for a single event, so a missing count means 1.
  if (out.count > 1) envelope["count"] = out.count;
  (void)app.emit("holvik://net-event", envelope);
}

void send_dropped(const shell::AppHandle& app, const std::string& session, uint64_t dropped) {
  Json notice = Json::object();
  notice["session_id"] = session;
  notice["count"] = dropped;
  (void)app.emit("holvik://net-events-dropped", notice);
}

}  // namespace

bool EventCoalescer::is_answer(const proxy::NetEvent& event) {
  return !proxy::is_refusal(event);
}

std::vector<EventCoalescer::Out> EventCoalescer::take(proxy::NetEvent event) {
  if (is_answer(event)) return {Out{std::move(event), 1}};
  // Built before the event may be moved into a row. A thousand refusals alike in these four fields
  // make one row with count 1000.
  Key key{event.status, event.method, event.host, event.port};
  if (auto it = index_.find(key); it != index_.end()) {
    ++rows_[it->second].count;
  } else if (rows_.size() < kMaxRefusalRows) {
    // The size before the push is the index the new row gets.
    index_.emplace(std::move(key), rows_.size());
    rows_.push_back(Out{std::move(event), 1});
  } else {
    ++dropped_;
  }
  return {};
}

std::vector<EventCoalescer::Out> EventCoalescer::flush(uint64_t* dropped) {
  *dropped = std::exchange(dropped_, 0);
  // Its values are positions in rows_, so both must be emptied together.
  index_.clear();
  return std::exchange(rows_, {});
}

asio::awaitable<void> forward_events(shell::AppHandle app, util::Uuid session_id, proxy::EventReceiver events) {
  const std::string id = session_id.hyphenated();
  EventCoalescer coalescer;
  asio::steady_timer window(co_await asio::this_coro::executor);
  // Set one window back, so the first refusal is flushed without a wait.
  auto last_flush = std::chrono::steady_clock::now() - kRefusalWindow;
  auto take = [&](proxy::NetEvent event) {
    for (const auto& out : coalescer.take(std::move(event))) send(app, id, out);
  };
  auto flush = [&] {
    uint64_t dropped = 0;
    for (const auto& out : coalescer.flush(&dropped)) send(app, id, out);
    if (dropped) send_dropped(app, id, dropped);
    last_flush = std::chrono::steady_clock::now();
  };
  for (;;) {
    auto event = co_await events.receive();
    if (!event) break;
    take(std::move(*event));
    // The cap brings a steady flood to the check below after at most 4097 events, the received one
    // included.
    for (size_t i = 0; i < kBatch; ++i) {
      auto more = events.try_receive();
      if (!more) break;
      take(std::move(*more));
    }
    if (!coalescer.holding()) continue;
    // Refusals wait for the end of the window that began with the last
    // flush; answered requests that come meanwhile wait in the channel, in
    // order, and are sent right after.
    if (std::chrono::steady_clock::now() - last_flush < kRefusalWindow) {
      // After a flush at 0 ms, a refusal held at 100 ms waits here until 250 ms.
      window.expires_at(last_flush + kRefusalWindow);
      asio::error_code ec;
      co_await window.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    flush();
  }
  if (coalescer.holding()) flush();
}

}  // namespace holvik::launcher
