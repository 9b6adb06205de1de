// The fatal-error paths end to end, each in a child process: the hook is
// installed with XDG_STATE_HOME pointing at a scratch directory, the child
// dies, and the parent inspects the report it left.
#include <gtest/gtest.h>
#include <pthread.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "commands/handlers.hpp"
#include "crash_reporter/crash_files.hpp"
#include "crash_reporter/crash_reporter.hpp"
#include "crash_reporter/crash_test_support.hpp"
#include "util/format.hpp"
#include "util/guarded.hpp"
#include "util/panic.hpp"
#include "util/runtime.hpp"

// Outside the anonymous namespace so that the backtrace can name them.
namespace holvik::crash_reporter::death_helpers {
[[gnu::noinline]] void panic_boom() {
  util::panic("boom");  // kBoomLine
}
constexpr int kBoomLine = __LINE__ - 2;

volatile int g_recursion_limit = 1 << 30;  // far beyond any stack
[[gnu::noinline]] int recurse_forever(int depth) {
  if (depth == g_recursion_limit) return 0;
  volatile char pad[512];
  pad[depth % 512] = static_cast<char>(depth);
  return recurse_forever(depth + 1) + pad[(depth + 1) % 512];
}
}  // namespace holvik::crash_reporter::death_helpers

namespace holvik::crash_reporter {
namespace {

namespace fs = std::filesystem;
using testing_support::listing;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::write_file;

// The child re-runs the test from its start, so the parent hands the scratch
// directory down through the environment instead of making a new one there.
constexpr char kRootVar[] = "HOLVIK_CRASH_DEATH_TEST_ROOT";

class CrashReporterDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kRootVar)) {
      root_ = inherited;
      return;
    }
    scratch_ = std::make_unique<testing_support::ScratchDir>();
    root_ = scratch_->path();
    ::setenv(kRootVar, root_.c_str(), 1);
  }
  void TearDown() override {
    if (scratch_) ::unsetenv(kRootVar);
  }

  // In the child: reports go to root/holvik-desktop/crashes.
  void install() {
    ::setenv("XDG_STATE_HOME", root_.c_str(), 1);
    install_panic_hook();
  }
  fs::path crashes() const { return root_ / "holvik-desktop" / "crashes"; }
  std::vector<fs::path> reports() const {
    std::vector<fs::path> out;
    for (const auto& name : listing(crashes())) out.push_back(crashes() / name);
    return out;
  }
  // The one report the child left, checked for name, mode and header.
  std::string only_report() {
    auto all = reports();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return {};
    return checked_report(all[0]);
  }
  std::string checked_report(const fs::path& path) {
    EXPECT_EQ(mode_of(crashes()), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    std::string name = path.filename().string();
    std::string secs, nanos, pid;
    EXPECT_TRUE(RE2::FullMatch(name, R"(crash-(\d+)-(\d{9})-(\d+)\.txt)", &secs, &nanos, &pid))
        << name;
    std::string text = read_file(path);
    const std::string head = "holvik-desktop crash report\nversion: 0.0.3-alpha\nos: linux " +
                             std::string(HOLVIK_SYSTEM_PROCESSOR) + " (unix)\nthread: ";
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_NE(text.find("\npid: " + pid + "\ntimestamp_unix: " + secs + "." + nanos +
                        "\n\n=== panic message ===\n"),
              std::string::npos)
        << text;
    // Backtrace and privacy note follow the panic section, in that order.
    size_t bt = text.find("\n\n=== backtrace ===\n");
    size_t note =
        text.find("\n\n=== privacy note ===\nThis file lives only in your home directory.\n");
    EXPECT_NE(bt, std::string::npos) << text;
    EXPECT_NE(note, std::string::npos) << text;
    EXPECT_LT(bt, note);
    EXPECT_TRUE(text.ends_with("crash-reports@holvik.dev\n")) << text;
    return text;
  }
  // Text between the backtrace heading and the privacy note.
  static std::string backtrace_of(const std::string& text) {
    size_t from = text.find("=== backtrace ===\n") + 18;
    return text.substr(from, text.find("\n=== privacy note ===") - from);
  }
  static std::string thread_of(const std::string& text) {
    size_t from = text.find("\nthread: ") + 9;
    return text.substr(from, text.find('\n', from) - from);
  }

  fs::path root_;
  std::unique_ptr<testing_support::ScratchDir> scratch_;
};

std::string main_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(CrashReporterDeathTest, PanicOnTheMainPathWritesOneReportAndExits101) {
  EXPECT_EXIT(
      {
        install();
        death_helpers::panic_boom();
      },
      ::testing::ExitedWithCode(101), "panicked at .*crash_death_test.cpp:[0-9]+:[0-9]+:\nboom\n");
  std::string text = only_report();
  const std::string description_re =
      R"(\n=== panic message ===\npanicked at ([^\n]*crash_death_test\.cpp):(\d+):(\d+):\n)"
      R"(boom\n\n=== backtrace ===\n)";
  std::string file;
  int line = 0, column = 0;
  ASSERT_TRUE(RE2::PartialMatch(text, description_re, &file, &line, &column)) << text;
  EXPECT_EQ(file, __FILE__);
  EXPECT_EQ(line, death_helpers::kBoomLine);
  EXPECT_GT(column, 0);
  EXPECT_EQ(thread_of(text), main_thread_name());
  std::string trace = backtrace_of(text);
  EXPECT_NE(trace.find("holvik::crash_reporter::death_helpers::panic_boom()"), std::string::npos)
      << trace;

  // The listing shows it with the location line as preview.
  auto list = detail::pending_crashes_in(detail::CrashDir{crashes(), {}},
                                         static_cast<uint64_t>(::time(nullptr)));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].preview, util::format("panicked at {}:{}:{}:", file, line, column));
}

TEST_F(CrashReporterDeathTest, UncaughtExceptionWritesOneReportAndExits101) {
  EXPECT_EXIT(
      {
        install();
        std::thread([] {
          pthread_setname_np(pthread_self(), "thrower");
          throw std::runtime_error("kaboom");
        }).join();
      },
      ::testing::ExitedWithCode(101), "uncaught exception: kaboom");
  std::string text = only_report();
  EXPECT_EQ(thread_of(text), "thrower");
  EXPECT_NE(text.find(":\nuncaught exception: kaboom\n\n=== backtrace ===\n"), std::string::npos)
      << text;
}

TEST_F(CrashReporterDeathTest, PanicEscapingABoundaryIsReportedOnce) {
  // Inside a boundary a panic throws; thrown through a noexcept frame it
  // reaches terminate, which must not report the same failure again.
  EXPECT_EXIT(
      {
        install();
        util::PanicBoundary boundary;
        [&]() noexcept { util::panic("escaped"); }();
      },
      ::testing::ExitedWithCode(101), "escaped");
  std::string text = only_report();
  EXPECT_NE(text.find(":\nescaped\n\n=== backtrace ===\n"), std::string::npos) << text;
}

TEST_F(CrashReporterDeathTest, FatalSignalWritesOneReportAndDiesBySignal) {
  EXPECT_EXIT(
      {
        install();
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "fatal signal 11 \\(SIGSEGV\\)");
  std::string text = only_report();
  EXPECT_NE(text.find("\n=== panic message ===\nfatal signal 11 (SIGSEGV)\n\n=== backtrace ===\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(thread_of(text), main_thread_name());
  EXPECT_FALSE(backtrace_of(text).empty());
  auto list = detail::pending_crashes_in(detail::CrashDir{crashes(), {}},
                                         static_cast<uint64_t>(::time(nullptr)));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].preview, "fatal signal 11 (SIGSEGV)");
}

// A handler installed after ours that claims nothing and passes each
// signal on to the one it replaced, then returns: what the web engine's
// handler does with the faults that are not its own.
struct sigaction g_replaced[NSIG];
void pass_on(int sig, siginfo_t* info, void* context) {
  if (g_replaced[sig].sa_flags & SA_SIGINFO) g_replaced[sig].sa_sigaction(sig, info, context);
}
void put_passing_handler_in_front(int sig) {
  struct sigaction front {};
  front.sa_sigaction = &pass_on;
  front.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&front.sa_mask);
  ::sigaction(sig, &front, &g_replaced[sig]);
}

// Each fatal signal, sent from outside (kill -SEGV) or met as a real fault,
// with another handler in front of ours: one report, then the process ends
// with that very signal. The alarm ends a process that lives on instead.
TEST_F(CrashReporterDeathTest, FatalSignalBehindAnotherHandlerEndsTheProcess) {
  struct Case {
    int sig;
    const char* name;
    bool fault;  // a real invalid access rather than a signal sent
  };
  for (Case c : {Case{SIGSEGV, "SIGSEGV", false}, Case{SIGBUS, "SIGBUS", false}, Case{SIGILL, "SIGILL", false},
                 Case{SIGFPE, "SIGFPE", false}, Case{SIGABRT, "SIGABRT", false}, Case{SIGSEGV, "SIGSEGV", true}}) {
    SCOPED_TRACE(std::string(c.name) + (c.fault ? " (fault)" : " (sent)"));
    for (const auto& old : reports()) fs::remove(old);
    EXPECT_EXIT(
        {
          install();
          put_passing_handler_in_front(c.sig);
          ::alarm(15);
          if (c.fault) {
            int* volatile nowhere = nullptr;
            *nowhere = 1;
          }
          ::kill(::getpid(), c.sig);
          for (;;) ::pause();
        },
        ::testing::KilledBySignal(c.sig), util::format("fatal signal {} \\({}\\)", c.sig, c.name));
    std::string text = only_report();
    EXPECT_NE(text.find(util::format("\n=== panic message ===\nfatal signal {} ({})\n", c.sig, c.name)),
              std::string::npos)
        << text;
  }
}

TEST_F(CrashReporterDeathTest, AbortIsReportedOnce) {
  EXPECT_EXIT(
      {
        install();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "fatal signal 6 \\(SIGABRT\\)");
  std::string text = only_report();
  EXPECT_NE(text.find("\nfatal signal 6 (SIGABRT)\n"), std::string::npos) << text;
}

TEST_F(CrashReporterDeathTest, StackOverflowOnAWorkerIsReported) {
  // The handler runs on the worker's alternate stack; without one it could
  // not run at all once the stack is exhausted.
  EXPECT_EXIT(
      {
        install();
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t thread;
        pthread_create(
            &thread, &attr,
            [](void*) -> void* {
              util::runtime::prepare_thread("overflower");
              death_helpers::recurse_forever(0);
              return nullptr;
            },
            nullptr);
        pthread_join(thread, nullptr);
      },
      ::testing::KilledBySignal(SIGSEGV), "fatal signal 11 \\(SIGSEGV\\)");
  std::string text = only_report();
  EXPECT_EQ(thread_of(text), "overflower");
  EXPECT_NE(backtrace_of(text).find("recurse_forever"), std::string::npos);
}

TEST_F(CrashReporterDeathTest, PoisonedLockIsFatalAndReported) {
  EXPECT_EXIT(
      {
        install();
        util::Guarded<int> guarded("state lock poisoned", 0);
        std::string error;
        bool ok = util::run_catching_panic(
            [&] {
              auto lock = guarded.lock();
              *lock = 1;
              util::panic("inner failure");
            },
            &error);
        if (ok || error != "inner failure") ::_exit(3);
        auto again = guarded.lock();
        ::_exit(4);  // not reached: the poisoned lock panics
      },
      ::testing::ExitedWithCode(101), "inner failure(.|\n)*state lock poisoned");
  // Two reports: the inner panic (survived by the boundary) and the poison.
  auto all = reports();
  ASSERT_EQ(all.size(), 2u);
  int poison = 0, inner = 0;
  for (const auto& path : all) {
    std::string text = checked_report(path);
    if (text.find(":\nstate lock poisoned\n\n=== backtrace ===") != std::string::npos) ++poison;
    if (text.find(":\ninner failure\n\n=== backtrace ===") != std::string::npos) ++inner;
  }
  EXPECT_EQ(poison, 1);
  EXPECT_EQ(inner, 1);
}

TEST_F(CrashReporterDeathTest, RemovedDirectoryGivesTheFallbackLine) {
  EXPECT_EXIT(
      {
        install();
        fs::remove_all(crash_dir());
        util::panic_without_message();
      },
      ::testing::ExitedWithCode(101),
      "holvik crash reporter: could not write "
      "[^\n]*/holvik-desktop/crashes/crash-[0-9]+-[0-9]{9}-[0-9]+"
      "\\.txt: No such file or directory\npanicked at [^\n]*crash_death_test.cpp:[0-9]+:[0-9]+\n$");
  EXPECT_FALSE(fs::exists(crashes()));
}

TEST_F(CrashReporterDeathTest, InstallCreatesThePrivateDirectoryUnderHome) {
  EXPECT_EXIT(
      {
        ::unsetenv("XDG_STATE_HOME");
        ::setenv("HOME", root_.c_str(), 1);
        ::umask(022);
        install_panic_hook();
        bool ok = crash_dir() == root_ / ".local" / "state" / "holvik-desktop" / "crashes";
        ::_exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(mode_of(root_ / ".local" / "state" / "holvik-desktop" / "crashes"), 0700u);
  EXPECT_EQ(mode_of(root_ / ".local" / "state" / "holvik-desktop"), 0755u);
  EXPECT_EQ(mode_of(root_ / ".local"), 0755u);
  EXPECT_TRUE(listing(root_ / ".local" / "state" / "holvik-desktop" / "crashes").empty());
}

// A host that is never asked for anything by the crash commands.
class NullHost : public shell::Host {
 public:
  void post_to_gui(std::function<void()> fn) override { fn(); }
  bool on_gui_thread() const override { return true; }
  util::Status deliver_event(const std::string&, const std::string&) override { return {}; }
  void restart() override {}
};

TEST_F(CrashReporterDeathTest, CommandsListReadAndDelete) {
  // Runs in a child because the commands use the process-wide directory.
  EXPECT_EXIT(
      {
        install();
        auto fail = [](const std::string& why) {
          std::fputs((why + "\n").c_str(), stderr);
          ::_exit(1);
        };
        shell::AppHandle app(std::make_shared<NullHost>());
        auto call = [&](const char* name, Json args) {
          return commands::Call(name, std::move(args), false, app);
        };
        write_file(crash_dir() / "crash-4102444800-1.txt",
                   "x\n=== panic message ===\npanicked at f.cpp:1:2:\nnewest\n");
        write_file(crash_dir() / "crash-4102444700-1.txt", "no section\n");
        write_file(root_ / "outside.txt", "outside\n");

        auto c = call("crash_pending", Json::object());
        std::string listed = commands::crash_pending(c).dump();
        std::string expected = util::format(
            R"j([{"path":"{}","timestamp_unix":4102444800,"preview":"panicked at f.cpp:1:2:"},)j"
            R"j({"path":"{}","timestamp_unix":4102444700,"preview":"(unreadable)"}])j",
            (crash_dir() / "crash-4102444800-1.txt").string(),
            (crash_dir() / "crash-4102444700-1.txt").string());
        if (listed != expected) fail("pending: " + listed);

        auto r = call("crash_read", {{"path", (crash_dir() / "crash-4102444700-1.txt").string()}});
        if (commands::crash_read(r) != Json("no section\n")) fail("read");
        try {
          auto bad = call("crash_read", {{"path", (root_ / "outside.txt").string()}});
          commands::crash_read(bad);
          fail("read outside succeeded");
        } catch (const commands::CallError& e) {
          if (e.value != Json("path is outside crash directory"))
            fail("outside: " + e.value.dump());
        }
        try {
          auto missing = call("crash_read", Json::object());
          commands::crash_read(missing);
          fail("read without path succeeded");
        } catch (const commands::CallError& e) {
          if (!e.value.is_string()) fail("missing path: " + e.value.dump());
        }
        auto d =
            call("crash_delete", {{"path", (crash_dir() / "crash-4102444800-1.txt").string()}});
        if (!commands::crash_delete(d).is_null()) fail("delete result");
        if (fs::exists(crash_dir() / "crash-4102444800-1.txt")) fail("not deleted");
        try {
          commands::crash_delete(d);
          fail("second delete succeeded");
        } catch (const commands::CallError& e) {
          if (e.value != Json("canonicalize: No such file or directory"))
            fail("second delete: " + e.value.dump());
        }
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace holvik::crash_reporter
