#pragma once
// The one fatal-error path of the program. A panic is an unrecoverable
// failure: a broken invariant, a poisoned lock, an unexpected exception.
//
// panic() first runs the installed hook (the crash reporter writes its report
// and prints the description). Then:
//  - inside a PanicBoundary (an asynchronous command's task, a worker job), it
//    throws Panic so that the boundary can fail just that piece of work while
//    locks held on the way mark themselves poisoned;
//  - anywhere else (the GUI thread, start-up) the process exits with 101.
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace holvik::util {

inline constexpr int kPanicExitStatus = 101;

struct PanicInfo {
  std::string_view message;  // empty when has_message is false
  bool has_message;
  std::source_location location;
};

// Text printed and recorded for a panic: "panicked at FILE:LINE:COL" and,
// when there is a message, ":\n" followed by the message.
std::string panic_description(const PanicInfo& info);

using PanicHook = void (*)(const PanicInfo&);
// Replaces the process-wide hook. Without a hook the description is printed
// on standard error.
void set_panic_hook(PanicHook hook);

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());
[[noreturn]] void panic_without_message(
    std::source_location location = std::source_location::current());

// While one exists on this thread, panic() throws Panic instead of exiting.
class PanicBoundary {
 public:
  PanicBoundary();
  ~PanicBoundary();
  PanicBoundary(const PanicBoundary&) = delete;
  PanicBoundary& operator=(const PanicBoundary&) = delete;
  static bool active();
};

// Runs fn inside a boundary. A panic (or any stray exception, which is turned
// into a panic first) is reported and its message returned as the error text.
template <class Fn>
bool run_catching_panic(Fn&& fn, std::string* error_text);

}  // namespace holvik::util

#include "util/panic_inl.hpp"
