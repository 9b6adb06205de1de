/*
 * Reports a panic through the hook or to standard error, then either throws Panic or ends the
 * process. The choice depends on whether the panicking thread is inside a PanicBoundary.
 */
#include "util/panic.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "util/format.hpp"

namespace holvik::util {
namespace {
std::atomic<PanicHook> g_hook{nullptr};
// A count rather than a flag, so leaving an inner boundary keeps the outer one active.
thread_local int t_boundary_depth = 0;

[[noreturn]] void finish(const PanicInfo& info) {
  PanicHook hook = g_hook.load();
  if (hook) {
    hook(info);
  } else {
    std::string text = panic_description(info) + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
  if (t_boundary_depth > 0) {
    throw Panic(info.has_message ? std::string(info.message) : std::string("explicit panic"));
  }
  // _exit skips destructors, exit handlers and stdio flushing, so buffered output is flushed by
  // hand.
  std::fflush(nullptr);
  ::_exit(kPanicExitStatus);
}
}  // namespace

std::string panic_description(const PanicInfo& info) {
  std::string out = format("panicked at {}:{}:{}", info.location.file_name(), info.location.line(),
                           info.location.column());
  if (info.has_message) {
    out += ":\n";
    out += info.message;
  }
  return out;
}

void set_panic_hook(PanicHook hook) { g_hook.store(hook); }

void panic(std::string_view message, std::source_location location) {
  finish(PanicInfo{message, true, location});
}

void panic_without_message(std::source_location location) {
  finish(PanicInfo{{}, false, location});
}

PanicBoundary::PanicBoundary() { ++t_boundary_depth; }
PanicBoundary::~PanicBoundary() { --t_boundary_depth; }
bool PanicBoundary::active() { return t_boundary_depth > 0; }

namespace detail {
std::string report_stray_exception(const char* what) noexcept {
  std::string message = format("unexpected exception: {}", what ? what : "(null)");
  try {
    // Raised only to run the usual reporting. Inside a boundary the throw is caught here and the
    // message returned; outside one, the process ends in finish.
    panic(message);
  } catch (const Panic&) {
  }
  return message;
}
}  // namespace detail

}  // namespace holvik::util
