#pragma once
// The asynchronous run time: a multi-threaded Asio scheduler beside the GTK
// main thread, and a separate pool for blocking work (process lookups, tool
// probes) so that slow calls never stall the scheduler. Worker threads run
// with a panic boundary: a panic fails the task it happened in, not the
// process. Results for the GUI go through the shell's hand-over, never by
// touching GTK from here.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include "util/panic.hpp"

namespace holvik::util::runtime {

// Started on first use; lives until the process exits.
asio::io_context& io();
asio::any_io_executor executor();
asio::io_context& blocking();

// A lane of its own for long walks through folders that the user asked for
// (a mirror's review, apply and discard): two threads at a lower CPU and
// I/O priority. A walk of a huge tree, or many of them at once, queues
// here and never holds the blocking pool's threads a launch needs.
asio::io_context& walks();

// Single-threaded event loops for the loopback servers (the proxies and the
// browser bridge). Each is run by exactly one thread, so a connection served
// on one never hands its events between threads: on the shared scheduler
// every readiness event could wake a different worker. Blocking work never
// runs here; it goes to blocking() like everywhere else.
size_t net_loop_count();
asio::io_context& net_loop(size_t index);
// The index of the loop the calling thread runs, or empty off those loops.
std::optional<size_t> current_net_loop();

// One thread that looks at the file system for what the lists show (the
// sessions' workspaces, the environments' folders), so that a listing only
// reads what was found and a slow or huge folder never holds up the
// scheduler, the blocking pool or the GUI thread.
asio::io_context& watch_lane();

// Single-threaded loops for the local socket's clients (as many as the
// network loops): reading their lines, answering the quick methods and
// writing the replies. A request served on the shared scheduler hops
// between its threads at every wait (the reactor's thread, then the
// strand's); on a loop of its own it stays on one thread. Anything slower
// is handed to the scheduler by the socket's code.
asio::io_context& socket_loop(size_t index);

// Every task runs on a strand of its own: its steps never run on two threads
// at once. Besides sparing the task's own state, this keeps Asio's waits
// for several operations at once (`&&`, `||`) sound on a scheduler of
// several threads: they start the operations first and hook themselves
// into the task's cancellation afterwards, and without the strand the
// operations could finish and the task go on elsewhere in between.
// Blocking work still runs side by side on the blocking pool.
asio::strand<asio::io_context::executor_type> task_strand();

// Starts a task whose result nobody awaits. A panic or stray exception in it
// is reported and ends only that task.
void spawn(asio::awaitable<void> task);

// Blocks the calling (non-worker) thread until the task finishes or the
// limit passes. On time-out the task is asked to stop (cancellation) and its
// result, if it still comes, is dropped; the answer is then empty. A task that
// fails with an exception also answers empty.
template <class T>
std::optional<T> block_on(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  struct Shared {
    std::promise<std::optional<T>> promise;
    asio::cancellation_signal cancel;
  };
  auto shared = std::make_shared<Shared>();
  auto future = shared->promise.get_future();
  auto strand = task_strand();
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(
                     shared->cancel.slot(), [shared](std::exception_ptr e, auto value) {
                       if (e)
                         shared->promise.set_value(std::nullopt);
                       else
                         shared->promise.set_value(std::optional<T>(std::move(value)));
                     }));
  if (future.wait_for(limit) == std::future_status::ready) return future.get();
  // On the task's strand: the signal's slot is the task's to touch.
  asio::post(strand, [shared] { shared->cancel.emit(asio::cancellation_type::terminal); });
  return std::nullopt;
}

// Names the calling thread and gives it an alternate signal stack so that a
// crash handler can run even after a stack overflow.
void prepare_thread(const char* name);

}  // namespace holvik::util::runtime
