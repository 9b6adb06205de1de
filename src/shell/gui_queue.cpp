#include "shell/gui_queue.hpp"

#include <glib.h>

#include <exception>
#include <utility>

#include "util/format.hpp"
#include "util/panic.hpp"

namespace holvik::shell {
namespace {
// Closures run per dispatch before the loop gets a turn for input and drawing.
constexpr size_t kBatch = 128;
}  // namespace

// The source's data. The weak reference breaks the cycle queue -> context ->
// source -> queue, so dropping the queue frees its closures even when the
// context never runs again.
struct GuiQueue::Holder {
  std::weak_ptr<GuiQueue> queue;
  GSource* source;
};

std::shared_ptr<GuiQueue> GuiQueue::create(GMainContext* context) {
  return std::shared_ptr<GuiQueue>(new GuiQueue(context));
}

GuiQueue::GuiQueue(GMainContext* context) : context_(g_main_context_ref(context)) {}

GuiQueue::~GuiQueue() {
  GSource* source = nullptr;
  {
    std::lock_guard lock(mutex_);
    source = std::exchange(source_, nullptr);
  }
  if (source) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  // The closures in queue_ are freed with it, unrun.
  g_main_context_unref(context_);
}

void GuiQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  if (source_) return;
  // Attaching under our lock is safe: GLib never holds its context lock
  // while it dispatches, so drain() cannot wait on GLib while holding ours.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_static_name(source, "holvik gui queue");
  g_source_set_callback(source, &GuiQueue::drain, new Holder{weak_from_this(), source},
                        &GuiQueue::release);
  g_source_attach(source, context_);
  source_ = source;  // keeps the reference g_idle_source_new gave us
}

size_t GuiQueue::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool GuiQueue::run_batch(Holder& holder) {
  for (size_t i = 0; i < kBatch; ++i) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      if (queue_.empty()) {
        // Done: the next post schedules a new drainer. Only the drainer
        // that is current may clear the slot and drop our reference; the
        // dispatch holds one of its own, so this is never the last.
        GSource* done = nullptr;
        if (source_ == holder.source) done = std::exchange(source_, nullptr);
        lock.unlock();
        if (done) g_source_unref(done);
        return false;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      fn();
    } catch (const util::Panic&) {
      // Already reported by the panic hook; nothing may unwind into GLib.
    } catch (const std::exception& e) {
      util::panic(util::format("unexpected exception in GUI work: {}", e.what()));
    } catch (...) {
      util::panic("unexpected exception in GUI work");
    }
  }
  return true;
}

int GuiQueue::drain(void* data) {
  auto* holder = static_cast<Holder*>(data);
  std::shared_ptr<GuiQueue> self = holder->queue.lock();
  if (!self) return G_SOURCE_REMOVE;
  return self->run_batch(*holder) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void GuiQueue::release(void* data) { delete static_cast<Holder*>(data); }

}  // namespace holvik::shell
