#pragma once
// The one road from any thread to the GUI thread.
//
// Work for the GUI is appended to a mutex-protected FIFO; a single idle
// source attached to the GUI's main context drains it. Because there is only
// one queue and one drainer, closures posted from several threads run in the
// order their posts took the lock, and each thread's own closures run in the
// order it posted them.
//
// The drainer is always a source attached to the context, never a direct
// call: g_main_context_invoke() runs the function on the *calling* thread
// whenever that thread manages to acquire the context, which a worker can do
// between two iterations of the GUI loop (GApplication iterates, releasing the
// context each time) or before the loop starts. A GUI closure must never run
// on a worker thread, so posting only ever attaches.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace holvik::shell {

class GuiQueue : public std::enable_shared_from_this<GuiQueue> {
 public:
  // Takes a reference on the context; the closures run on whichever thread
  // iterates it.
  static std::shared_ptr<GuiQueue> create(GMainContext* context);
  ~GuiQueue();
  GuiQueue(const GuiQueue&) = delete;
  GuiQueue& operator=(const GuiQueue&) = delete;

  // Thread-safe. Closures still queued when the queue is destroyed are freed
  // without running.
  void post(std::function<void()> fn);

  // Closures that have been posted and not yet run.
  size_t pending() const;

 private:
  struct Holder;
  explicit GuiQueue(GMainContext* context);
  static int drain(void* data);
  static void release(void* data);
  // Runs up to a batch of closures; answers whether more are waiting.
  bool run_batch(Holder& holder);

  GMainContext* context_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  GSource* source_ = nullptr;  // the attached drainer, while one is scheduled
};

}  // namespace holvik::shell
