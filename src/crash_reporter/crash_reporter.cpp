// The process's fatal-error paths, each of which leaves one report:
//  - util::panic (explicit fatal errors, poisoned locks) through the panic
//    hook, on the failing thread, before the panic takes its course;
//  - an exception that nothing catches, through the terminate handler, which
//    then ends the process with the panic exit status;
//  - SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, through a signal handler on
//    an alternate stack (so a stack overflow is recorded too) that writes the
//    report with async-signal-safe calls only and then ends the process with
//    the same signal.
// A report that is being written when the writer itself fails fatally is not
// followed by a second one for the same failure.
//
// The end after a fatal signal is made explicit rather than left to the
// handler's return. Another handler may stand in front of ours (the web
// engine installs its own and passes on the faults it does not claim); the
// kernel's one-shot reset then applies to that handler, not ours, and a
// signal re-raised from inside ours was delivered to it again and again: one
// core spinning under a dead window. So the handler installs the default
// action itself, unblocks the signal and raises it; a second fatal signal on
// any thread meanwhile ends the process at once; and a report that cannot
// be written within a few seconds (its writer waiting on something the
// faulting thread holds) is given up by an alarm that ends the process the
// same way.
#include "crash_reporter/crash_reporter.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "crash_reporter/crash_files.hpp"
#include "crash_reporter/report_text.hpp"
#include "util/format.hpp"
#include "util/panic.hpp"
#include "util/unique_fd.hpp"

namespace holvik::crash_reporter {
namespace fs = std::filesystem;
namespace {

detail::DirPlan current_plan() {
  return detail::plan_crash_dir(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"), ::geteuid());
}

// CRASH_DIR: decided and created once; leaked on purpose, because a fatal
// error during static destruction still needs it.
const detail::CrashDir& crash_state() {
  static const detail::CrashDir* state =
      new detail::CrashDir(detail::prepare_crash_dir(current_plan()));
  return *state;
}

// Set while this thread writes a report (and for good once it is ending the
// process). A fatal signal raised meanwhile kills the process without a
// second report of the same failure.
thread_local bool t_reporting __attribute__((tls_model("initial-exec"))) = false;

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Report writer steps: the file (or the fallback line), then the description.
void report(const util::PanicInfo& info) noexcept {
  try {
    std::string description = util::panic_description(info);
    auto written = detail::write_report(crash_state(), description);
    if (!written.ok()) write_stderr(written.error() + "\n");
    write_stderr(description + "\n");
  } catch (...) {
    write_stderr("holvik crash reporter: could not compose a report\n");
  }
}

void report_panic(const util::PanicInfo& info) {
  if (t_reporting) {
    // The writer itself panicked: say so, without recursing into it.
    write_stderr("holvik crash reporter: panic while writing a report\n");
    return;
  }
  t_reporting = true;
  report(info);
  t_reporting = false;
}

[[noreturn]] void on_terminate() noexcept {
  if (t_reporting) ::_exit(util::kPanicExitStatus);
  t_reporting = true;
  std::string message;
  bool reported = false;
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const util::Panic&) {
      reported = true;  // the panic hook wrote its report when it was raised
    } catch (const std::exception& e) {
      message = util::format("uncaught exception: {}", e.what());
    } catch (...) {
      message = "uncaught exception of unknown type";
    }
  } else {
    message = "terminate called without an active exception";
  }
  if (!reported) report(util::PanicInfo{message, true, std::source_location::current()});
  // No abort(): that would raise SIGABRT and record the same failure twice.
  // Buffered standard output is not flushed either; its lock may be held by
  // a thread that will never release it.
  ::_exit(util::kPanicExitStatus);
}

// ---- Fatal signals: everything below runs inside the handler or prepares it.

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Filled before the handlers are installed; only read afterwards.
struct SignalState {
  char dir[PATH_MAX];
  char refusal[512];
  bool usable;
};
SignalState g_signal{};

template <size_t N>
struct FixedSink {
  char data[N];
  size_t len = 0;
  FixedSink() { data[0] = '\0'; }
  void put(std::string_view piece) {
    size_t n = piece.size() < N - 1 - len ? piece.size() : N - 1 - len;
    std::memcpy(data + len, piece.data(), n);
    len += n;
    data[len] = '\0';
  }
  std::string_view view() const { return {data, len}; }
};

void copy_bounded(char* dest, size_t size, std::string_view text) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "unknown";
  }
}

void write_signal_report(int sig) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint64_t secs = now.tv_sec >= 0 ? static_cast<uint64_t>(now.tv_sec) : 0;
  uint32_t nanos = now.tv_sec >= 0 ? static_cast<uint32_t>(now.tv_nsec) : 0;
  uint64_t pid = static_cast<uint64_t>(::getpid());
  char thread[17] = {};
  ::prctl(PR_GET_NAME, thread, 0, 0, 0);

  FixedSink<PATH_MAX + 96> path;
  path.put(g_signal.dir);
  path.put("/");
  detail::put_file_name(path, secs, nanos, pid);

  FixedSink<64> description;
  description.put("fatal signal ");
  detail::put_u64(description, static_cast<uint64_t>(sig));
  description.put(" (");
  description.put(signal_name(sig));
  description.put(")");

  FixedSink<1024> head;
  detail::put_head(head, secs, nanos, pid, thread);
  head.put(description.view());
  head.put("\n");
  head.put(detail::kBacktraceHeading);

  void* frames[64];
  int count = ::backtrace(frames, 64);

  int fd = -1, error = 0;
  if (g_signal.usable) {
    fd = ::open(path.data, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) error = errno;
  }
  if (fd >= 0) {
    util::write_fully(fd, head.view());
    // Mangled names: demangling allocates.
    auto raw = [](auto& to, const char* symbol) { to.put(symbol); };
    for (int i = 0; i < count; ++i) {
      FixedSink<1024> frame;
      detail::put_frame(frame, static_cast<unsigned>(i), frames[i], raw);
      frame.put("\n");
      util::write_fully(fd, frame.view());
    }
    util::write_fully(fd, detail::kPrivacyNote);
    ::close(fd);
  } else {
    const char* cause = g_signal.refusal;
    if (g_signal.usable) {
      cause = ::strerrordesc_np(error);
      if (!cause) cause = "Unknown error";
    }
    FixedSink<PATH_MAX + 768> line;
    line.put(detail::kFallbackPrefix);
    line.put(path.view());
    line.put(": ");
    line.put(cause);
    line.put("\n");
    util::write_fully(STDERR_FILENO, line.view());
  }
  description.put("\n");
  util::write_fully(STDERR_FILENO, description.view());
}

// The signal whose report is being written; 0 until a fatal signal came.
// Lock-free, so the handler may read and write it.
std::atomic<int> g_ending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// How long writing a report may take before the process ends without it.
constexpr unsigned kReportSeconds = 5;

// Ends the process with `sig` from inside a handler, whatever handler the
// signal had and whatever this thread's mask holds.
[[noreturn]] void end_by_signal(int sig) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)::sigaction(sig, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // Not reached for a signal whose default action ends the process; if it
  // ever were, the process still must not live on.
  ::_exit(128 + sig);
}

void on_report_deadline(int) {
  int sig = g_ending_signal.load();
  end_by_signal(sig != 0 ? sig : SIGABRT);
}

void arm_report_deadline() {
  struct sigaction alarm_action {};
  alarm_action.sa_handler = &on_report_deadline;
  sigemptyset(&alarm_action.sa_mask);
  alarm_action.sa_flags = SA_ONSTACK;
  (void)::sigaction(SIGALRM, &alarm_action, nullptr);
  (void)::alarm(kReportSeconds);
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  int none = 0;
  // A fatal signal already being reported (on this thread or another), or
  // one raised while this thread writes a panic report: no second report.
  if (!g_ending_signal.compare_exchange_strong(none, sig) || t_reporting) end_by_signal(sig);
  t_reporting = true;
  arm_report_deadline();
  write_signal_report(sig);
  end_by_signal(sig);
}

void prepare_signal_state(const detail::CrashDir& dir) {
  const std::string& text = dir.path.native();
  if (!dir.usable()) {
    g_signal.usable = false;
    copy_bounded(g_signal.refusal, sizeof g_signal.refusal, dir.refusal);
  } else if (text.size() >= sizeof g_signal.dir) {
    g_signal.usable = false;
    copy_bounded(g_signal.refusal, sizeof g_signal.refusal, "crash directory path is too long");
  } else {
    g_signal.usable = true;
  }
  copy_bounded(g_signal.dir, sizeof g_signal.dir, text);
}

// A thread that overflows its stack can only run a handler on another one.
void ensure_alternate_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  long page = ::sysconf(_SC_PAGESIZE);
  long minimum = ::sysconf(_SC_MINSIGSTKSZ);
  size_t size = 64 * 1024;
  if (minimum > 0 && static_cast<size_t>(minimum) * 4 > size)
    size = static_cast<size_t>(minimum) * 4;
  size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
  // Lives as long as the thread; with a guard page below it, so an overflow
  // inside the handler faults instead of corrupting memory.
  void* memory = ::mmap(nullptr, size + guard, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  (void)::mprotect(memory, guard, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + guard;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) ::munmap(memory, size + guard);
}

}  // namespace

Json to_json(const CrashReport& report) {
  Json j = Json::object();
  j["path"] = report.path;
  j["timestamp_unix"] = report.timestamp_unix;
  j["preview"] = report.preview;
  return j;
}

void install_panic_hook() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  // The run time has no backtrace switch to turn on: every report carries one.
  const detail::CrashDir& dir = crash_state();
  prepare_signal_state(dir);
  util::set_panic_hook(&report_panic);
  std::set_terminate(&on_terminate);

  // The first backtrace() loads the unwinder (allocating); do it now rather
  // than inside a signal handler.
  void* warm_up[4];
  (void)::backtrace(warm_up, 4);
  ensure_alternate_stack();

  struct sigaction action {};
  action.sa_sigaction = &on_fatal_signal;
  sigemptyset(&action.sa_mask);
  // While one report is written, a second fatal signal on the same thread
  // waits; being synchronous, a fault of the writer itself ends the process
  // at once (the kernel does not hold back a fault it cannot deliver).
  for (int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_ONSTACK | SA_SIGINFO | SA_RESETHAND;
  for (int sig : kFatalSignals) (void)::sigaction(sig, &action, nullptr);
}

fs::path resolve_crash_dir() { return current_plan().dir; }

const fs::path& crash_dir() { return crash_state().path; }

std::vector<CrashReport> pending_crashes() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint64_t secs = now.tv_sec >= 0 ? static_cast<uint64_t>(now.tv_sec) : 0;
  return detail::pending_crashes_in(crash_state(), secs);
}

util::Result<std::string> read_crash(std::string_view path) {
  return detail::read_crash_in(crash_state(), path);
}

util::Status delete_crash(std::string_view path) {
  return detail::delete_crash_in(crash_state(), path);
}

}  // namespace holvik::crash_reporter
