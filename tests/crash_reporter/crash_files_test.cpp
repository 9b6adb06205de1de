// Report files on a directory of the test's own: names, previews, the report
// text, pruning, listing, reading and deleting.
#include "crash_reporter/crash_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "crash_reporter/crash_test_support.hpp"
#include "util/format.hpp"

namespace holvik::crash_reporter {
namespace {

namespace fs = std::filesystem;
using detail::CrashDir;
using testing_support::listing;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

constexpr uint64_t kNow = 1'700'000'000;

std::string report_body(std::string_view panic_line) {
  return "holvik-desktop crash report\n\n=== panic message ===\n" + std::string(panic_line) +
         "\nmore\n\n=== backtrace ===\n";
}

TEST(CrashNameRule, Table) {
  struct Case {
    std::string name;
    std::optional<uint64_t> timestamp;
  };
  const Case cases[] = {
      {"crash-12.txt", 12},
      {"crash-+12-a.txt", 12},
      {"crash-1700000000-000000001-42.txt", 1700000000},
      {"crash-0007-x.txt", 7},
      {"crash-18446744073709551615-1.txt", UINT64_MAX},
      {"crash-18446744073709551616-1.txt", std::nullopt},  // one past u64
      {"crash-99999999999999999999.txt", std::nullopt},
      {"crash--12.txt", std::nullopt},
      {"crash-x-1.txt", std::nullopt},
      {"crash-.txt", std::nullopt},
      {"crash-+.txt", std::nullopt},
      {"crash-++1.txt", std::nullopt},
      {"crash- 1.txt", std::nullopt},
      {"crash-12.log", std::nullopt},
      {"crash-12.txt~", std::nullopt},
      {"Crash-12.txt", std::nullopt},
      {"crash-txt", std::nullopt},
      {"crash-12\xff.txt", std::nullopt},  // digits first, but the name is not UTF-8
      {"crash-12-\xc3\xa9.txt", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::report_timestamp(c.name), c.timestamp) << c.name;
}

TEST(CrashNameRule, WrittenNamesFollowTheRule) {
  EXPECT_EQ(detail::report_file_name(12, 5, 77), "crash-12-000000005-77.txt");
  EXPECT_EQ(detail::report_file_name(0, 0, 1), "crash-0-000000000-1.txt");
  EXPECT_EQ(detail::report_file_name(UINT64_MAX, 999999999, 4194304),
            "crash-18446744073709551615-999999999-4194304.txt");
  EXPECT_EQ(detail::report_timestamp(detail::report_file_name(1700000123, 42, 9)), 1700000123u);
}

TEST(CrashPreview, Table) {
  const std::string h = "=== panic message ===";
  const std::string s117(117, 'a'), s118(118, 'a');
  // 117 two-byte characters: 234 bytes, still whole.
  std::string e117, e118;
  for (int i = 0; i < 117; ++i) e117 += "\xc3\xa9";
  e118 = e117 + "\xc3\xa9";
  struct Case {
    std::string what, text, preview;
  };
  const Case cases[] = {
      {"ordinary", "head\n\n" + h + "\npanicked at a.cpp:1:2:\nboom\n", "panicked at a.cpp:1:2:"},
      {"no message", h + "\npanicked at a.cpp:1:2\n\n=== backtrace ===\n", "panicked at a.cpp:1:2"},
      {"crlf heading", "x\r\n" + h + "\r\npanicked\r\n", "(unreadable)"},
      {"crlf after preview line", h + "\npanicked\r\nrest", "panicked"},
      {"bare cr at the end stays", h + "\npanicked\r", "panicked\r"},
      {"ends after heading", "x\n" + h + "\n", "(unreadable)"},
      {"heading without line feed", "x\n" + h, "(unreadable)"},
      {"empty preview", h + "\n\nnext", ""},
      {"no heading", "holvik-desktop crash report\n", "(unreadable)"},
      {"empty file", "", "(unreadable)"},
      {"heading only mid-line", "x" + h + "\nfoo\n", "(unreadable)"},
      {"line starts with heading, first exact place later", h + " extra\nzzz\n" + h + "\nsecond\n",
       "second"},
      {"first exact place is mid-line", h + " extra\nq" + h + "\nmid\n", "mid"},
      {"not utf-8", h + "\npanicked \xff\n", "(unreadable)"},
      {"117 chars", h + "\n" + s117 + "\n", s117},
      {"118 chars", h + "\n" + s118 + "\n", s117 + "\u2026"},
      {"117 two-byte chars", h + "\n" + e117 + "\n", e117},
      {"118 two-byte chars", h + "\n" + e118 + "\n", e117 + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::preview_of(c.text), c.preview) << c.what;
}

TEST(CrashReportText, PiecesInOrder) {
  detail::ReportHeader header;
  header.secs = 1700000000;
  header.nanos = 1234;
  header.pid = 4242;
  header.thread_name = "";
  std::string text = detail::compose_report(header, "panicked at a.cpp:3:7:\nline one\nline two",
                                            "   0: frame zero\n   1: frame one");
  const std::string expected =
      "holvik-desktop crash report\n"
      "version: 0.0.3-alpha\n"
      "os: linux " HOLVIK_SYSTEM_PROCESSOR
      " (unix)\n"
      "thread: <unnamed>\n"
      "pid: 4242\n"
      "timestamp_unix: 1700000000.000001234\n"
      "\n"
      "=== panic message ===\n"
      "panicked at a.cpp:3:7:\n"
      "line one\n"
      "line two\n"
      "\n"
      "=== backtrace ===\n"
      "   0: frame zero\n"
      "   1: frame one\n"
      "\n"
      "=== privacy note ===\n"
      "This file lives only in your home directory.\n"
      "holvik never uploads it. To help us fix the bug,\n"
      "please copy its contents into a new issue at\n"
      "https://github.com/holvik-dev/holvik-desktop/issues\n"
      "or e-mail it to crash-reports@holvik.dev\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(detail::preview_of(text), "panicked at a.cpp:3:7:");
}

TEST(CrashReportText, BacktraceNamesTheCaller) {
  std::string trace = detail::capture_backtrace();
  EXPECT_NE(trace.find("   0: "), std::string::npos) << trace;
  // Symbols are demangled: the test binary exports them (-rdynamic).
  EXPECT_NE(trace.find("holvik::crash_reporter::detail::capture_backtrace"), std::string::npos)
      << trace;
}

class CrashWrite : public ::testing::Test {
 protected:
  ScratchDir scratch;
  CrashDir dir{scratch.path() / "crashes", {}};
  void SetUp() override { fs::create_directory(dir.path); }
};

TEST_F(CrashWrite, WritesAPrivateReportThatListsWithItsPreview) {
  auto written = detail::write_report(dir, "panicked at x.cpp:1:1:\nboom");
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written.value().parent_path(), dir.path);
  EXPECT_EQ(mode_of(written.value()), 0600u);
  auto ts = detail::report_timestamp(written.value().filename().string());
  ASSERT_TRUE(ts.has_value());
  std::string text = read_file(written.value());
  EXPECT_NE(text.find(util::format("pid: {}\n", ::getpid())), std::string::npos);
  EXPECT_NE(text.find(util::format("timestamp_unix: {}.", *ts)), std::string::npos);

  auto list = detail::pending_crashes_in(dir, *ts);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, written.value().string());
  EXPECT_EQ(list[0].timestamp_unix, *ts);
  EXPECT_EQ(list[0].preview, "panicked at x.cpp:1:1:");
}

TEST_F(CrashWrite, FailuresGiveTheFallbackLine) {
  // Missing directory: the operating system's reason.
  CrashDir missing{scratch.path() / "gone", {}};
  auto r = detail::write_report(missing, "panicked at x.cpp:1:1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("holvik crash reporter: could not write " +
                                    (missing.path / "crash-").string()))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(".txt: No such file or directory")) << r.error();

  // Refused directory: nothing is created there, the refusal is the reason.
  CrashDir refused{dir.path, "unsafe crash directory: /x is a symbolic link"};
  r = detail::write_report(refused, "panicked at x.cpp:1:1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().ends_with(": unsafe crash directory: /x is a symbolic link")) << r.error();
  EXPECT_TRUE(listing(dir.path).empty());
}

class CrashPrune : public ::testing::Test {
 protected:
  ScratchDir scratch;
  CrashDir dir{scratch.path(), {}};
  void report(uint64_t ts, std::string_view tail = "1-1") {
    write_file(dir.path / util::format("crash-{}-{}.txt", ts, tail),
               report_body(util::format("p{}", ts)));
  }
  std::vector<uint64_t> listed_timestamps() {
    std::vector<uint64_t> out;
    for (const auto& r : detail::pending_crashes_in(dir, kNow)) out.push_back(r.timestamp_unix);
    return out;
  }
};

TEST_F(CrashPrune, AgeLimitIsInclusiveOfNinetyDays) {
  report(kNow - detail::kMaxAgeSecs);      // exactly 90 days: stays
  report(kNow - detail::kMaxAgeSecs - 1);  // one second older: deleted
  report(kNow + 1000);                     // future: age 0, stays and comes first
  report(kNow);
  EXPECT_EQ(listed_timestamps(),
            (std::vector<uint64_t>{kNow + 1000, kNow, kNow - detail::kMaxAgeSecs}));
  EXPECT_FALSE(
      fs::exists(dir.path / util::format("crash-{}-1-1.txt", kNow - detail::kMaxAgeSecs - 1)));
}

TEST_F(CrashPrune, KeepsTheNewestFifty) {
  for (uint64_t i = 0; i < 51; ++i) report(kNow - 100 + i);
  auto listed = listed_timestamps();
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front(), kNow - 100 + 50);
  EXPECT_EQ(listed.back(), kNow - 100 + 1);
  EXPECT_TRUE(std::is_sorted(listed.rbegin(), listed.rend()));
  EXPECT_FALSE(fs::exists(dir.path / util::format("crash-{}-1-1.txt", kNow - 100)));
  EXPECT_EQ(listing(dir.path).size(), 50u);
}

TEST_F(CrashPrune, CountLimitDropsLaterListedOfEqualTimestamps) {
  // 49 newer reports and three equal older ones: the first of the three in
  // the directory's listing order survives, the other two go.
  for (uint64_t i = 0; i < 49; ++i) report(kNow - i);
  for (const char* tail : {"a", "b", "c"}) report(kNow - 500, tail);
  std::vector<std::string> equal;
  for (const auto& name : listing(dir.path))
    if (name.starts_with(util::format("crash-{}-", kNow - 500))) equal.push_back(name);
  ASSERT_EQ(equal.size(), 3u);
  auto list = detail::pending_crashes_in(dir, kNow);
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.back().path, (dir.path / equal[0]).string());
  EXPECT_FALSE(fs::exists(dir.path / equal[1]));
  EXPECT_FALSE(fs::exists(dir.path / equal[2]));
}

TEST_F(CrashPrune, EqualTimestampsKeepListingOrder) {
  for (const char* tail : {"a", "b", "c", "d", "e"}) report(kNow - 5, tail);
  report(kNow - 1);
  std::vector<std::string> expected = {
      (dir.path / util::format("crash-{}-1-1.txt", kNow - 1)).string()};
  for (const auto& name : listing(dir.path))
    if (name.starts_with(util::format("crash-{}-", kNow - 5)))
      expected.push_back((dir.path / name).string());
  std::vector<std::string> got;
  for (const auto& r : detail::pending_crashes_in(dir, kNow)) got.push_back(r.path);
  EXPECT_EQ(got, expected);
}

TEST_F(CrashPrune, OtherNamesAreNeitherPrunedNorListed) {
  const char* others[] = {"crash--12.txt",
                          "crash-x-1.txt",
                          "crash-.txt",
                          "crash-12.log",
                          "crash-99999999999999999999.txt",
                          "notes.txt"};
  for (const char* name : others) write_file(dir.path / name, report_body("x"));
  // A directory named like an ancient report is not removed either.
  fs::create_directory(dir.path / "crash-1-old.txt");
  report(kNow);
  auto list = detail::pending_crashes_in(dir, kNow);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].timestamp_unix, kNow);
  EXPECT_EQ(list[1].timestamp_unix, 1u);
  EXPECT_EQ(list[1].preview, "(unreadable)");
  EXPECT_TRUE(fs::is_directory(dir.path / "crash-1-old.txt"));
  for (const char* name : others) EXPECT_TRUE(fs::exists(dir.path / name)) << name;
}

TEST_F(CrashPrune, OddEntriesAreUnreadableAndNeverBlock) {
  ScratchDir outside;
  write_file(outside.path() / "target.txt", report_body("secret"));
  auto name = [&](int n, const char* tail) {
    return dir.path / util::format("crash-{}-{}.txt", kNow - n, tail);
  };
  ASSERT_EQ(::mkfifo(name(5, "x").c_str(), 0600), 0);
  fs::create_symlink(outside.path() / "target.txt", name(4, "link"));
  write_file(name(3, "big"), report_body("big") + std::string(detail::kMaxReportBytes, 'x'));
  write_file(name(2, "bad"), report_body("bad \xff"));
  ASSERT_EQ(::mkdir(name(1, "dir").c_str(), 0700), 0);

  auto started = std::chrono::steady_clock::now();
  auto list = detail::pending_crashes_in(dir, kNow);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_EQ(list.size(), 5u);
  for (const auto& r : list) EXPECT_EQ(r.preview, "(unreadable)") << r.path;
}

TEST_F(CrashPrune, UnlistableDirectoryGivesNothing) {
  CrashDir missing{scratch.path() / "missing", {}};
  EXPECT_TRUE(detail::pending_crashes_in(missing, kNow).empty());
  report(kNow);
  CrashDir refused{dir.path, "unsafe crash directory: test"};
  EXPECT_TRUE(detail::pending_crashes_in(refused, kNow).empty());
  EXPECT_EQ(listing(dir.path).size(), 1u);
}

TEST(CrashReportJson, FieldOrder) {
  CrashReport r{"/x/crash-1.txt", 18446744073709551615ull, "p"};
  EXPECT_EQ(to_json(r).dump(),
            R"({"path":"/x/crash-1.txt","timestamp_unix":18446744073709551615,"preview":"p"})");
}

}  // namespace
}  // namespace holvik::crash_reporter
