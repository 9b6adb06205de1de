// Events on their way to the page: waiting in a bounded queue, then handed
// over in batches, one batch at a time.
//
// The window's input reaches the page through the same web process as the
// batches. Batches sent on a timer, whether or not the page had run the
// previous ones, piled up in front of a click while the page drew a burst,
// and the click waited behind every one of them (half a second and more).
// So a batch goes out only once the page has run the previous one, and a
// frame after that: whatever comes in meanwhile (a click) waits behind one
// batch at most, and the page has the frame to draw and take input.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell_window.hpp"
#include "util/format.hpp"

namespace holvik::shell::detail {

util::Status Shell::deliver_event(const std::string& name, const std::string& payload_json) {
  if (!view_) return util::err("no window to deliver events to");
  std::vector<uint64_t> ids = listeners_.ids_for(name);
  if (ids.empty()) return {};
  pending_events_.push(bridge::EventCall{name, payload_json, std::move(ids)});
  schedule_flush();
  return {};
}

void Shell::schedule_flush() {
  if (event_flush_ || batch_in_flight_ || pending_events_.empty()) return;
  event_flush_ = g_timeout_add_full(G_PRIORITY_DEFAULT, kEventFlushMs, &Shell::on_flush_events, this, nullptr);
}

gboolean Shell::on_flush_events(gpointer self) {
  guarded("event delivery", [&] { static_cast<Shell*>(self)->flush_events(); });
  return G_SOURCE_REMOVE;
}

void Shell::flush_events() {
  event_flush_ = 0;
  if (!view_) {
    pending_events_.clear();
    return;
  }
  std::vector<bridge::EventCall> events = pending_events_.take(kEventsPerFlush);
  if (uint64_t dropped = pending_events_.take_dropped()) {
    std::vector<uint64_t> ids = listeners_.ids_for(kEventsDroppedEvent);
    if (!ids.empty())
      events.insert(events.begin(), bridge::EventCall{kEventsDroppedEvent,
                                                      util::format(R"({{"count":{}}})", dropped), std::move(ids)});
  }
  // A document that replaced the one these events were meant for gets none.
  const char* uri = webkit_web_view_get_uri(view_);
  if (events.empty() || !uri || !bridge::is_app_origin(uri)) {
    schedule_flush();
    return;
  }
  std::string script = bridge::event_batch_script(key_, events);
  batch_in_flight_ = true;
  // The shell may be gone when the answer comes (the window closed while
  // the page ran the batch): the callback holds it weakly.
  auto* shell = new std::weak_ptr<Shell>(weak_from_this());
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, &Shell::on_batch_done, shell);
}

// The page ran the batch, or never will (its web process ended, the view
// went away): either way the next one may go.
void Shell::on_batch_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<Shell>> weak(static_cast<std::weak_ptr<Shell>*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  g_clear_error(&error);
  if (auto shell = weak->lock()) {
    guarded("event delivery", [&] {
      shell->batch_in_flight_ = false;
      shell->schedule_flush();
    });
  }
}

}  // namespace holvik::shell::detail
