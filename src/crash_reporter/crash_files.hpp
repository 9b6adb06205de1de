#pragma once
// The crash reporter's parts that work on an explicit directory and clock:
// where the directory goes, the report file's name and text, pruning,
// listing, reading and deleting. The public functions in crash_reporter.hpp
// apply them to the process-wide crash directory; tests apply them to
// directories of their own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash_reporter/crash_reporter.hpp"
#include "util/result.hpp"

namespace holvik::crash_reporter::detail {

inline constexpr uint64_t kMaxAgeSecs = 7'776'000;  // 90 days
inline constexpr size_t kMaxReports = 50;
// Reports are a few kilobytes; anything beyond this is not one of ours and
// is never read into memory.
inline constexpr size_t kMaxReportBytes = 1024 * 1024;
inline constexpr size_t kPreviewChars = 117;
inline constexpr char kUnreadable[] = "(unreadable)";

// Where the crash directory goes, decided from the environment alone.
struct DirPlan {
  std::filesystem::path dir;
  // Set only for the fallback under the shared /tmp: the per-user directory
  // holding `dir`. It is used only when it is a real directory (not a link)
  // owned by `uid` with mode 0700, because anyone can create names there.
  std::filesystem::path private_root;
  unsigned uid = 0;
};

// nullptr stands for an unset variable. Empty or relative values count as unset.
DirPlan plan_crash_dir(const char* xdg_state_home, const char* home, unsigned uid);

// The crash directory as every operation uses it.
struct CrashDir {
  std::filesystem::path path;
  // Empty when the directory may be used; otherwise why it may not (a
  // fallback directory that another user could control).
  std::string refusal;
  bool usable() const { return refusal.empty(); }
};

// Creates the directory with missing parents (default mode) and sets the
// directory itself to 0700; failures there are left for later operations to
// meet. A private root that fails its checks makes the result unusable.
CrashDir prepare_crash_dir(const DirPlan& plan);

// The seconds of a report's file name, or nothing when the name is not a
// report's: "crash-" + ["+"] digits [ "-" anything ] + ".txt", fitting in 64 bits.
std::optional<uint64_t> report_timestamp(std::string_view file_name);

// "crash-{secs}-{nanos, 9 digits}-{pid}.txt"
std::string report_file_name(uint64_t secs, uint32_t nanos, uint64_t pid);

// The preview line of a report's bytes: the line after the first
// "=== panic message ===\n", cut to 117 characters plus "…"; "(unreadable)"
// for text that is not UTF-8 or holds no panic section.
std::string preview_of(std::string_view bytes);

// Prunes (older than 90 days, beyond the newest 50) and lists, newest first.
std::vector<CrashReport> pending_crashes_in(const CrashDir& dir, uint64_t now_secs);

util::Result<std::string> read_crash_in(const CrashDir& dir, std::string_view path);
util::Status delete_crash_in(const CrashDir& dir, std::string_view path);

// What a report says about where and when it was written.
struct ReportHeader {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  uint64_t pid = 0;
  std::string thread_name;  // "<unnamed>" when empty
};

// The whole report text: header, panic section, backtrace, privacy note.
std::string compose_report(const ReportHeader& header, std::string_view description,
                           std::string_view backtrace);

// The calling thread's stack, one numbered frame per line, symbols demangled.
std::string capture_backtrace();

// Writes one report for a panic with this description into the directory
// and answers its path; on failure answers the fallback line
// "holvik crash reporter: could not write {}: {}" (without line feed).
util::Result<std::filesystem::path> write_report(const CrashDir& dir, std::string_view description);

}  // namespace holvik::crash_reporter::detail
