#include "vault/secret_loop.hpp"

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "util/runtime.hpp"

namespace holvik::vault::secret_loop {
namespace {

// The queue is drained by one GSource attached to the loop's context; posting
// wakes the context. A job that panics ends the process like any panic
// outside a boundary: a half-finished libsecret call cannot be recovered.
struct Loop {
  GMainContext* context = g_main_context_new();
  std::mutex mutex;
  std::deque<std::function<void()>> queue;

  Loop() {
    // Shared with the thread: it may still be inside set_value() when this
    // constructor has returned.
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    std::thread([this, started] {
      util::runtime::prepare_thread("vault-secret");
      g_main_context_push_thread_default(context);
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      started->set_value();
      g_main_loop_run(loop);
    }).detach();
    ready.wait();
  }

  void push(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(fn));
    }
    // Always through a source, never run in place: a job posted from the loop
    // thread itself must wait for the current one to finish.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &Loop::drain, this, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
  }

  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<Loop*>(self_ptr);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(self->mutex);
        if (self->queue.empty()) break;
        fn = std::move(self->queue.front());
        self->queue.pop_front();
      }
      fn();
    }
    return G_SOURCE_REMOVE;
  }
};

Loop& loop() {
  static Loop* instance = new Loop();  // never destroyed: jobs may run until exit
  return *instance;
}

}  // namespace

void post(std::function<void()> fn) { loop().push(std::move(fn)); }

}  // namespace holvik::vault::secret_loop
