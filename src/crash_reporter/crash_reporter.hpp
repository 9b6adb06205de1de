#pragma once
// The crash reporter: a private, local record of every fatal error of the
// desktop application. Each panic, uncaught exception or fatal signal leaves
// one plain-text report in the crash directory under the user's state
// directory; the page lists, shows and deletes the reports of earlier runs.
// Nothing is ever uploaded.
//
// The crash directory is created once per process (mode 0700) and never
// changes afterwards. Paths handed in by the page are only honoured when they
// resolve to a file inside it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace holvik::crash_reporter {

// Summary of one report of an earlier run, as the page receives it.
struct CrashReport {
  std::string path;         // crash directory joined with the file name, lossy UTF-8
  uint64_t timestamp_unix;  // seconds taken from the file name
  std::string preview;      // first line of the panic section, or "(unreadable)"
};

// {"path", "timestamp_unix", "preview"} in that order.
Json to_json(const CrashReport& report);

// Creates the crash directory and makes every later fatal error of this
// process leave a report: panics (util::panic and poisoned locks), uncaught
// exceptions (exit status 101) and the fatal signals SIGSEGV, SIGBUS, SIGILL,
// SIGFPE and SIGABRT (the process then dies by that signal). Gives the
// calling thread an alternate signal stack when it has none. Call once,
// first thing at start-up.
void install_panic_hook();

// The crash directory for this process's environment: XDG_STATE_HOME, else
// HOME/.local/state (each only when set, non-empty and absolute), joined with
// holvik-desktop/crashes; with neither, the per-user /tmp/holvik-desktop-{uid}/crashes.
std::filesystem::path resolve_crash_dir();

// The process-wide crash directory, initialised on first use.
const std::filesystem::path& crash_dir();

// Prunes old and surplus reports, then lists the rest newest first. Never fails.
std::vector<CrashReport> pending_crashes();

// The whole text of one report; the path must resolve inside the crash directory.
util::Result<std::string> read_crash(std::string_view path);

// Deletes one report; the path must resolve inside the crash directory.
util::Status delete_crash(std::string_view path);

}  // namespace holvik::crash_reporter
