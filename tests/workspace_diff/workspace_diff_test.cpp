// The workspace diff with real git, run as an unprivileged user the way the
// application runs: the kinds of answer, numstat records (binary, rename,
// names with tabs and UTF-8), untracked files, and above all that nothing a
// tool planted in the repository runs on the host (a control run of host
// git shows each plant is live).
#include "workspace_diff/workspace_diff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "process/find.hpp"
#include "process/run.hpp"
#include "sandbox/minimal.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::workspace_diff {
namespace {

namespace fs = std::filesystem;
using testing::write_all;

// Table test for a single record, given without its closing NUL. A row that expects nullopt has
// fewer than two tabs, since the two tabs are what separate additions, deletions and name. An
// empty name still parses, because a rename record is recognised by exactly that.
TEST(WorkspaceDiffNumstat, Records) {
  struct Case {
    std::string record;
    std::optional<DiffFile> file;
  };
  // One dash is enough to make a file binary, and the other count is kept: "5\t-\thalf" gives 5
  // and 0. 4294967295 is the largest uint32_t and passes unchanged, while the number one above it,
  // "x1" and an empty count all come out as 0 without rejecting the record. The byte 0xFF is not
  // valid UTF-8 and turns into U+FFFD, written here as EF BF BD.
  const Case cases[] = {
      {"3\t1\tsrc/a.c", DiffFile{"src/a.c", 3, 1, "modified"}},
      {"-\t-\timage.png", DiffFile{"image.png", 0, 0, "binary"}},
      {"5\t-\thalf", DiffFile{"half", 5, 0, "binary"}},
      {"+4\t2\tplus", DiffFile{"plus", 4, 2, "modified"}},
      {"4294967295\t4294967296\tbig", DiffFile{"big", 4294967295u, 0, "modified"}},
      {"x1\t\tempty count", DiffFile{"empty count", 0, 0, "modified"}},
      // With -z a name is raw: everything after the second tab is the name.
      {"1\t2\ttab\there\tand there", DiffFile{"tab\there\tand there", 1, 2, "modified"}},
      {"1\t0\tñandú/ü.txt", DiffFile{"ñandú/ü.txt", 1, 0, "modified"}},
      {"1\t0\tbad\xff", DiffFile{"bad\xEF\xBF\xBD", 1, 0, "modified"}},
      {"1\t0\t", DiffFile{"", 1, 0, "modified"}},
      {"1\tonly one tab", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_numstat_record(c.record);
    // Fatal on purpose: the lines below dereference both optionals, so the test has to stop if
    // only one of them holds a value.
    ASSERT_EQ(got.has_value(), c.file.has_value()) << c.record;
    if (!got) continue;
    EXPECT_EQ(got->path, c.file->path) << c.record;
    EXPECT_EQ(got->additions, c.file->additions) << c.record;
    EXPECT_EQ(got->deletions, c.file->deletions) << c.record;
    EXPECT_EQ(got->status, c.file->status) << c.record;
  }
}

// Takes several records through parse_numstat_z, add_totals and report_json in the order a report
// is built.
TEST(WorkspaceDiffNumstat, WholeOutputWithRenamesTotalsAndJson) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, where a plain literal would end at the first one. The
  // literals are also split before a digit, since "\0" followed by "3" would be read as one octal
  // escape. A rename has an empty name in its record, followed by the old and the new name, each
  // ended by its own NUL.
  const std::string out = "1\t2\tREADME\0"s + "3\t1\t\0old name\0new\tname\0"s + "-\t-\tbin\0"s +
                          "4294967295\t0\thuge\0"s + "0\t0\t\0cut"s;  // a rename cut short: dropped
  DiffReport report;
  report.workspace_path = "/w";
  report.kind = DiffKind::git;
  report.files_changed = parse_numstat_z(out);
  add_totals(report);
  // Fatal because the lines below index the list. README, the rename, bin and huge make four; the
  // cut rename adds none.
  ASSERT_EQ(report.files_changed.size(), 4u);
  EXPECT_EQ(report.files_changed[1].path, "old name => new\tname");
  EXPECT_EQ(report.files_changed[1].additions, 3u);
  EXPECT_EQ(report.files_changed[2].status, "binary");
  // Additions are 1 + 3 + 0 + 4294967295, which is 4 above the uint32_t maximum, so the total
  // stays at the maximum.
  EXPECT_EQ(report.total_additions, 4294967295u) << "saturates instead of wrapping";
  EXPECT_EQ(report.total_deletions, 3u);
  report.files_changed.resize(1);
  // A second call must compute the totals afresh from the list, not add to the earlier ones: with
  // only README left they are 1 and 2.
  add_totals(report);
  // Compares the exact text, so key order is part of the contract, and an unset baseline_ref is
  // left out altogether instead of being written as null.
  EXPECT_EQ(report_json(report).dump(),
            R"({"workspace_path":"/w","kind":"git","files_changed":[{"path":"README","additions":1,"deletions":2,)"
            R"("status":"modified"}],"total_additions":1,"total_deletions":2})");
  report.baseline_ref = "HEAD";
  EXPECT_EQ(std::next(report_json(report).begin(), 2).key(), "baseline_ref");
}

// Each name is counted relative to a directory descriptor. Whatever cannot be counted gives 0, not
// an error, so a refused file and an empty one look the same to the caller.
TEST(WorkspaceDiffUntracked, OnlyRegularFilesReachedWithoutLinksAreRead) {
  testing::TempDir tmp;
  const fs::path ws = tmp / "ws";
  fs::create_directories(ws / "real");
  // The last line has no newline and still counts, so this file has 3 lines, while "a\nb\n" has 2.
  write_all(ws / "three", "a\nb\nc");
  write_all(ws / "two", "a\nb\n");
  write_all(ws / "empty", "");
  write_all(ws / "binary", "\xff\xfe\x00\n");
  write_all(ws / "real/inner", "x\n");
  write_all(ws / " spaced ", "x\n");
  write_all(tmp / "outside", "secret\nlines\n");
  // One byte over the cap and made only of newlines, so counting even a part of it would give a
  // number other than the expected 0.
  write_all(ws / "large", std::string(kUntrackedFileCap + 1, '\n'));
  fs::create_symlink("/dev/zero", ws / "zero");
  fs::create_symlink(tmp / "outside", ws / "link-out");
  fs::create_symlink(ws / "real", ws / "link-dir");
  // Opening a FIFO for reading blocks while it has no writer, unless the open is non-blocking, so
  // a careless open would hang here.
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  util::UniqueFd fd(::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);

  // "link-dir/inner" is the same file as "real/inner", yet counts 0 because a directory on the way
  // is a link. "../outside" and the absolute path name regular files or places beyond the
  // workspace and must give 0 as well.
  const std::pair<std::string, uint32_t> cases[] = {
      {"three", 3}, {"two", 2},      {"empty", 0},       {"binary", 0},         {"real/inner", 1}, {" spaced ", 1},
      {"zero", 0},  {"link-out", 0}, {"link-dir/inner", 0}, {"fifo", 0},         {"../outside", 0}, {"/etc/hostname", 0},
      {"large", 0}, {"missing", 0},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const auto& [name, lines] : cases) {
    // The call lowers the budget through the reference, so each case starts with a full one and
    // cannot affect the next.
    size_t budget = kUntrackedBudget;
    EXPECT_EQ(untracked_line_count(fd.get(), name, budget), lines) << name;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "nothing endless was read";

  // The budget is shared by the files of one diff: what does not fit counts 0.
  size_t budget = 6;
  // The budget is in bytes. "two" holds 4 bytes, which leaves 2 of the 6; "three" needs 5 and so
  // counts 0 instead of being counted in part.
  EXPECT_EQ(untracked_line_count(fd.get(), "two", budget), 2u);
  EXPECT_EQ(budget, 2u);
  EXPECT_EQ(untracked_line_count(fd.get(), "three", budget), 0u);
}

// ---- real git, as an unprivileged user ----

struct GitFixture : ::testing::Test {
  testing::TempDir tmp;
  // ws is the repository under test, home keeps git away from the real user's settings, and marks
  // is where planted commands leave a file to show that they ran.
  fs::path ws, home, marks;

  void SetUp() override {
    // Skipping here also keeps the test body from running, which git() relies on: it dereferences
    // the result of find_on_path without a check.
    if (!sandbox::find_bwrap() || !process::find_on_path("git", util::env_or_empty("PATH")))
      GTEST_SKIP() << "needs bubblewrap and git";
    // Other users may pass through the directory to reach known paths, but may not list it.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ws = tmp / "ws";
    home = tmp / "home";
    marks = tmp / "marks";
    for (const auto& d : {ws, home, marks}) fs::create_directories(d);
    // The planted commands run as the unprivileged user, who must be able to create files here;
    // otherwise a missing marker would prove nothing.
    fs::permissions(marks, fs::perms::all);
  }

  // Host git for building fixtures, never from the code under test.
  std::string git(const std::vector<std::string>& args) const {
    // Once the tree belongs to another user, git refuses it as being of dubious ownership unless
    // safe.directory allows it.
    std::vector<std::string> argv = {process::find_on_path("git", util::env_or_empty("PATH"))->string(),
                                     "-c", "safe.directory=*", "-C", ws.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // A fixed environment: no system configuration, an own HOME, and the identity that a commit
    // needs, so results do not depend on the machine's git settings.
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1",
                                    "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t",
                                    "GIT_COMMITTER_EMAIL=t@t", "LANG=C.UTF-8"};
    // Error output is merged into the result so that a failure message shows git's reason. A
    // failure is recorded but does not stop the test.
    auto run = process::run(argv, env, {.time_limit = std::chrono::seconds(30), .err = process::Output::WithOut});
    if (!run.succeeded()) ADD_FAILURE() << "git " << args[0] << ": " << run.out;
    return run.out;
  }

  // The report's JSON computed as the unprivileged user.
  std::string diff_as_user(const std::optional<std::string>& baseline) const {
    fs::path w = ws;
    auto out = testing::output_as_unprivileged([&] { return report_json(diff_against_baseline(w, baseline)).dump(); });
    EXPECT_TRUE(out) << "the unprivileged child failed";
    return out.value_or("");
  }
  std::optional<std::string> baseline_as_user() const {
    fs::path w = ws;
    auto out = testing::output_as_unprivileged([&] { return snapshot_baseline(w).value_or("<none>"); });
    EXPECT_TRUE(out);
    if (!out || *out == "<none>") return std::nullopt;
    return out;
  }
  // rest must begin with a comma, as kEmpty does, because it is placed directly after the value of
  // "kind".
  std::string expected(const std::string& kind, const std::string& rest) const {
    return R"({"workspace_path":")" + ws.string() + R"(","kind":")" + kind + "\"" + rest + "}";
  }
  static constexpr char kEmpty[] = R"(,"files_changed":[],"total_additions":0,"total_deletions":0)";
};

// Moves one workspace through its states in turn. The tree is handed over again after changes,
// since files the fixture creates start out owned by the user running the test.
TEST_F(GitFixture, KindsOfAnswer) {
  // Not a repository.
  testing::hand_to_unprivileged(tmp.path());
  EXPECT_EQ(diff_as_user(std::nullopt), expected("non_git", kEmpty));
  EXPECT_EQ(baseline_as_user(), std::nullopt);

  // A repository without a commit: no baseline, and the diff fails.
  git({"init", "-q"});
  write_all(ws / "a.txt", "a\n");
  testing::hand_to_unprivileged(tmp.path());
  EXPECT_EQ(baseline_as_user(), std::nullopt);
  EXPECT_EQ(diff_as_user(std::nullopt), expected("error", kEmpty));

  // With a commit: its name is the baseline; an unknown commit is an error.
  git({"add", "a.txt"});
  git({"commit", "-qm", "one"});
  testing::hand_to_unprivileged(tmp.path());
  // rev-parse ends its output with a newline, which would break the comparison with the baseline.
  const std::string head = util::trim_unicode(git({"rev-parse", "HEAD"}));
  EXPECT_EQ(baseline_as_user(), head);
  EXPECT_EQ(diff_as_user(head), expected("git", R"(,"baseline_ref":")" + head + "\"" + kEmpty));
  // Forty hex digits have the form of an object name, so this one is used and fails for want of
  // the object, unlike the next value, which is replaced by HEAD.
  EXPECT_EQ(diff_as_user(std::string(40, 'b')), expected("error", kEmpty));
  // A baseline that is no object name is never handed to git as given.
  EXPECT_EQ(diff_as_user("--output=/tmp/x"), expected("git", R"(,"baseline_ref":"HEAD")" + std::string(kEmpty)));

  // A .git that points out of the workspace finds nothing inside the sandbox.
  fs::rename(ws / ".git", tmp / "elsewhere.git");
  // The repository itself is intact and only lies outside the workspace. A .git that leads nowhere
  // gives "error", not the "non_git" of a directory without any .git.
  write_all(ws / ".git", "gitdir: " + (tmp / "elsewhere.git").string() + "\n");
  testing::hand_to_unprivileged(tmp.path());
  EXPECT_EQ(diff_as_user(std::nullopt), expected("error", kEmpty));
}

// Builds a base commit, takes the baseline, then mixes committed, staged, unstaged and untracked
// changes, and compares the whole report.
TEST_F(GitFixture, ChangesAgainstTheBaselineWithUntrackedFiles) {
  git({"init", "-q"});
  write_all(ws / "a.txt", "one\ntwo\nthree\n");
  // The explicit length is needed because the data starts with a NUL. Git treats a file with a NUL
  // near its start as binary.
  write_all(ws / "blob.bin", std::string("\0\1\2\3", 4));
  write_all(ws / "old name.txt", "x\ny\nz\n");
  write_all(ws / "tab\there.txt", "t\n");
  write_all(ws / "ñandú.txt", "u\n");
  write_all(ws / ".gitignore", "ignored.log\n");
  git({"add", "-A"});
  git({"commit", "-qm", "base"});
  testing::hand_to_unprivileged(tmp.path());
  const auto baseline = baseline_as_user();
  ASSERT_TRUE(baseline);

  // A commit after the baseline still counts, as do changes not committed.
  write_all(ws / "a.txt", "one\n2\nthree\nfour\n");
  // Moves HEAD past the baseline. The changes below stay uncommitted, so the last check can tell a
  // diff against the baseline from one against HEAD.
  git({"commit", "-qam", "by the tool"});
  write_all(ws / "blob.bin", std::string("\0\1\2\4", 4));
  git({"mv", "old name.txt", "new name.txt"});
  write_all(ws / "tab\there.txt", "t\nu\n");
  write_all(ws / "ñandú.txt", "");
  write_all(ws / "untracked three", "a\nb\nc");
  write_all(ws / "untracked two", "a\nb\n");
  write_all(ws / "ignored.log", "not listed\n");
  fs::create_symlink("/dev/zero", ws / "zero-link");
  testing::hand_to_unprivileged(tmp.path());

  const auto started = std::chrono::steady_clock::now();
  const std::string report = diff_as_user(baseline);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // In a.txt, "two" became "2" and "four" was added, hence 2 and 1. The totals are 2 + 1 + 3 + 2 =
  // 8 and 1 + 1 = 2. Tracked files come before untracked ones, and ignored.log is absent. The j
  // delimiter is needed because the text contains a parenthesis followed by a quote, which would
  // end a plain raw string; "\t" here is the JSON escape, not a tab.
  EXPECT_EQ(report, expected("git", R"j(,"baseline_ref":")j" + *baseline + R"j(","files_changed":[)j" +
                                        R"j({"path":"a.txt","additions":2,"deletions":1,"status":"modified"},)j"
                                        R"j({"path":"blob.bin","additions":0,"deletions":0,"status":"binary"},)j"
                                        R"j({"path":"old name.txt => new name.txt","additions":0,"deletions":0,"status":"modified"},)j"
                                        R"j({"path":"tab\there.txt","additions":1,"deletions":0,"status":"modified"},)j"
                                        R"j({"path":"ñandú.txt","additions":0,"deletions":1,"status":"modified"},)j"
                                        R"j({"path":"untracked three (new)","additions":3,"deletions":0,"status":"new"},)j"
                                        R"j({"path":"untracked two (new)","additions":2,"deletions":0,"status":"new"},)j"
                                        R"j({"path":"zero-link (new)","additions":0,"deletions":0,"status":"new"}],)j"
                                        R"j("total_additions":8,"total_deletions":2)j"));
  // Against the moved HEAD the tool's commit is no longer a change.
  EXPECT_EQ(diff_as_user(std::nullopt).find(R"("path":"a.txt")"), std::string::npos);
}

// Plants commands, shows with plain git that they fire, clears the markers, then runs the code
// under test on the same repository and expects no marker.
TEST_F(GitFixture, WhatAToolPlantsInTheRepositoryNeverRunsOnTheHost) {
  git({"init", "-q"});
  write_all(ws / "a.txt", "one\n");
  git({"add", "a.txt"});
  git({"commit", "-qm", "base"});
  // What a tool can write in its workspace: a hook program and repository
  // settings naming commands.
  const std::string m = marks.string();
  write_all(ws / ".git/fsmonitor-hook", "#!/bin/sh\ntouch " + m + "/fsmonitor\n");
  fs::permissions(ws / ".git/fsmonitor-hook", fs::perms::owner_all);
  git({"config", "core.fsmonitor", ".git/fsmonitor-hook"});
  // Each command leaves a marker named after its setting; the cat passes the content on so that
  // git can carry on.
  git({"config", "filter.evil.clean", "touch " + m + "/filter; cat"});
  git({"config", "filter.evil.smudge", "touch " + m + "/filter; cat"});
  git({"config", "diff.evil.textconv", "touch " + m + "/textconv; cat"});
  git({"config", "diff.external", "touch " + m + "/external; true"});
  // Git starts a pager only when writing to a terminal, so the control run below expects no
  // "pager" marker.
  git({"config", "core.pager", "touch " + m + "/pager; cat"});
  // The filter and textconv settings do nothing until an attribute binds files to the "evil"
  // driver.
  write_all(ws / ".gitattributes", "*.txt filter=evil diff=evil\n");
  // Without a changed file there would be nothing to diff, and the external and textconv commands
  // would not run.
  write_all(ws / "a.txt", "one\ntwo\n");
  testing::hand_to_unprivileged(tmp.path());

  auto markers = [&] { return testing::names_in(marks); };
  // Control: host git as the same user runs every plant.
  fs::path w = ws;
  auto control = testing::output_as_unprivileged([&] {
    std::string git_path = process::find_on_path("git", "/usr/bin:/bin")->string();
    std::vector<std::string> env = {"HOME=/nonexistent", "PATH=/usr/bin:/bin"};
    // Three runs are needed because an external diff replaces the built-in one, and textconv
    // belongs to the built-in one; --no-ext-diff brings it back.
    for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"diff"}, {"diff", "--no-ext-diff"}}) {
      std::vector<std::string> argv = {git_path, "-C", w.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      (void)process::run(argv, env, {.time_limit = std::chrono::seconds(30)});
    }
    return std::string("done");
  });
  ASSERT_EQ(control, "done");
  ASSERT_EQ(markers(), (std::vector<std::string>{"external", "filter", "fsmonitor", "textconv"}))
      << "the fixture's plants must be live for host git";
  // Markers left from the control run would make the final check fail.
  for (const auto& name : markers()) fs::remove(marks / name);

  EXPECT_TRUE(baseline_as_user());
  const std::string report = diff_as_user(std::nullopt);
  // A diff that failed early would leave no markers either, so the answer must be a real git
  // report for the next check to mean anything.
  EXPECT_NE(report.find(R"("kind":"git")"), std::string::npos) << report;
  EXPECT_EQ(markers(), std::vector<std::string>{}) << "a planted command ran on the host";
  // A leftover lock would make later git commands that update the index refuse to run in the
  // user's workspace.
  EXPECT_FALSE(fs::exists(ws / ".git/index.lock"));
}

}  // namespace
}  // namespace holvik::workspace_diff
