/*
 * Runs write_atomic_secure, parent_of, file_name_of and remove_stale_temp_files against a real
 * file system. Each test that touches files works in its own TempDir, and a listing from names_in
 * shows whether a temporary file was left behind. Tests that change process-wide state, such as
 * the working directory or the file size limit, put it back before they check the outcome, because
 * a failed ASSERT returns from the test at once.
 */
#include "state/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "state/path_parts.hpp"
#include "support/temp_dir.hpp"

namespace holvik::state {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_all;
using testing::TempDir;

// Uses lstat so that a symlink would report its own mode and not that of the file behind it. The
// mask drops the file type bits: 0100600 becomes 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(AtomicWrite, CreatesAndReplacesWithOwnerOnlyModeAndNoLeftovers) {
  TempDir dir;
  fs::path target = dir / "state.json";
  ASSERT_TRUE(write_atomic_secure(target, "first").ok());
  EXPECT_EQ(read_all(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  // An existing 0644 file: its permissions are not carried over.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(write_atomic_secure(target, "second, longer than the first").ok());
  EXPECT_EQ(read_all(target), "second, longer than the first");
  EXPECT_EQ(mode_of(target), 0600u);

  // Empty content must still replace the old text. The listing after three writes holds one name,
  // so none of them left a temporary file.
  ASSERT_TRUE(write_atomic_secure(target, "").ok());
  EXPECT_EQ(read_all(target), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, ReplacesASymlinkInsteadOfWritingThroughIt) {
  TempDir dir;
  fs::path elsewhere = dir / "elsewhere";
  testing::write_all(elsewhere, "keep");
  fs::create_symlink(elsewhere, dir / "state.json");
  // Opening the target for writing would follow the link and overwrite "keep"; a rename onto the
  // path replaces the link itself.
  ASSERT_TRUE(write_atomic_secure(dir / "state.json", "new").ok());
  EXPECT_EQ(read_all(elsewhere), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
  EXPECT_EQ(read_all(dir / "state.json"), "new");
}

TEST(AtomicWrite, PathsWithoutParentOrNameAreRefused) {
  struct Row {
    const char* target;
    const char* error;
  } rows[] = {
      {"/", "write_atomic_secure: path has no parent"},
      {"", "write_atomic_secure: path has no parent"},
      {"..", "write_atomic_secure: path has no file name"},
      {"/tmp/..", "write_atomic_secure: path has no file name"},
      {".", "write_atomic_secure: path has no file name"},
  };
  // "/" and "" lack both a parent and a name, and the parent is what gets reported. ".." and "."
  // get past that check and fail on the name.
  for (const auto& row : rows) {
    auto s = write_atomic_secure(row.target, "x");
    ASSERT_FALSE(s.ok()) << row.target;
    EXPECT_EQ(s.error(), row.error) << row.target;
  }
}

TEST(AtomicWrite, ParentAndNameIgnoreRedundantSeparators) {
  // nullopt and an empty string mean different things here: "a" has the empty parent, which stands
  // for the working directory, while "/" has no parent at all. "a/./b/." loses its "." parts and
  // yields "a" and "b", but the leading "." of "./a" is kept as the parent.
  struct Row {
    const char* path;
    std::optional<std::string> parent, name;
  } rows[] = {
      {"/a/b", "/a", "b"},       {"/a//b/", "/a", "b"},  {"a/./b/.", "a", "b"}, {"a", "", "a"},
      {"./a", ".", "a"},         {"/a", "/", "a"},       {"a/..", "a", std::nullopt},
      {"/", std::nullopt, std::nullopt},                 {"", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    auto parent = parent_of(row.path);
    // Compared as native text, because fs::path equality goes by component and would accept
    // "/a//b" for "/a/b".
    EXPECT_EQ(parent ? std::optional<std::string>(parent->native()) : std::nullopt, row.parent) << row.path;
    EXPECT_EQ(file_name_of(row.path), row.name) << row.path;
  }
}

TEST(AtomicWrite, ARelativeNameIsWrittenInTheWorkingDirectory) {
  TempDir dir;
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto s = write_atomic_secure("rel.json", "r");
  // The trailing slash is ignored, so this creates a regular file named sub.json, not a directory.
  auto trailing = write_atomic_secure("sub.json/", "t");
  // Restored before the assertions: an early return would leave later tests in a directory that
  // TempDir has already removed.
  fs::current_path(before);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(trailing.ok()) << trailing.error();
  EXPECT_EQ(read_all(dir / "rel.json"), "r");
  EXPECT_EQ(read_all(dir / "sub.json"), "t");
}

TEST(AtomicWrite, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  // The parent directory must exist beforehand; it is not created on demand, and the caller gets
  // the system's text for ENOENT.
  auto s = write_atomic_secure(dir / "missing" / "state.json", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "No such file or directory");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  // A file cannot be renamed over a directory, so the failure comes at the last step, when the
  // temporary file already exists. The nested directory shows that the target was left untouched.
  fs::create_directories(dir / "state.json" / "inside");
  auto s = write_atomic_secure(dir / "state.json", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Is a directory");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_TRUE(fs::is_directory(dir / "state.json" / "inside"));
}

// A file size limit makes the write itself fail (EFBIG); the temporary file
// must not stay behind and the target must keep its old content.
TEST(AtomicWrite, FailedWriteRemovesTheTemporaryFileAndKeepsTheTarget) {
  TempDir dir;
  fs::path target = dir / "state.json";
  ASSERT_TRUE(write_atomic_secure(target, "old").ok());

  struct sigaction ignore {}, previous {};
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process. With the signal
  // ignored, write returns EFBIG instead, so this has to come before the limit is lowered.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit drops, since an unprivileged process may raise that again up to the hard
  // limit. "old" fits in 8 bytes; the 4096 bytes below do not.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the signal action are restored right after this call, ahead of the assertions;
  // otherwise a failure here would also break file writes in later tests.
  auto s = write_atomic_secure(target, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "File too large");
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, TemporaryNameCarriesTargetTimeAndPid) {
  TempDir dir;
  // The temporary file is gone once the call returns, so its name is taken from the queued
  // creation event. Non-blocking mode makes the read fail rather than hang when there is no event.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Renaming the file into place reports IN_MOVED_TO, not IN_CREATE, so the first event read is
  // the creation of the temporary file.
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  ASSERT_TRUE(write_atomic_secure(dir / "state.json", "x").ok());
  alignas(inotify_event) char buffer[4096];
  ssize_t n = ::read(watch, buffer, sizeof buffer);
  ::close(watch);
  ASSERT_GT(n, 0);
  auto* event = reinterpret_cast<inotify_event*>(buffer);
  std::string name(event->name);
  std::string prefix = "state.json.tmp.";
  std::string suffix = "." + std::to_string(::getpid());
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  // At least one character must lie between prefix and suffix; this also keeps the unsigned
  // subtraction below from wrapping.
  ASSERT_GT(name.size(), prefix.size() + suffix.size()) << name;
  ASSERT_EQ(name.substr(name.size() - suffix.size()), suffix) << name;
  // With pid 4321, "state.json.tmp.1765500000000000000.4321" has a prefix of 15 characters and a
  // suffix of 5, which leaves the 19 digits in the middle.
  std::string nanos = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_GE(nanos.size(), 19u) << name;  // nanoseconds since 1970: at least 19 digits today
}

// A write killed between its temporary file and the rename leaves a full
// copy of the state behind; the next start removes those of dead writers.
TEST(AtomicWrite, StaleTemporaryFilesOfDeadWritersAreRemoved) {
  TempDir dir;
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  // Until it is reaped, the child is a zombie whose pid still exists.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string gone = std::to_string(dead), alive = std::to_string(getppid());
  const std::string stale1 = "state.json.tmp.1765500000000000000." + gone;
  const std::string stale2 = "environments.json.tmp.17." + gone;
  const std::string live = "state.json.tmp.1765500000000000000." + alive;   // its writer may be mid-write
  const std::string old_live = "recent.json.tmp.5." + alive;                 // but not for hours
  // Each name misses the pattern in one way: a time that is not a number, no pid, a target not in
  // the list passed below, no temporary suffix at all, or extra text after the pid.
  const std::string others[] = {"state.json.tmp.x." + gone, "state.json.tmp.1", "other.json.tmp.1." + gone,
                                "state.json", "state.json.tmp.1." + gone + ".bak"};
  for (const auto& n : {stale1, stale2, live, old_live}) testing::write_all(dir / n, "{}");
  for (const auto& n : others) testing::write_all(dir / n, "{}");
  fs::create_directory(dir / ("recent.json.tmp.1." + gone));  // not a regular file
  ASSERT_EQ(::symlink("/nonexistent", (dir / ("state.json.tmp.2." + gone)).c_str()), 0);
  // Two hours back, for access and modification time. Only old_live gets it, so it differs from
  // live by age although both carry the pid of a running process.
  timespec hours_ago[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / old_live).c_str(), hours_ago, AT_SYMLINK_NOFOLLOW), 0);

  // The three are stale1, stale2 and old_live. The directory and the symlink have matching names
  // and a dead pid, but are neither removed nor counted.
  EXPECT_EQ(remove_stale_temp_files(dir.path(), {"state.json", "recent.json", "environments.json"}), 3u);
  auto names = names_in(dir.path());
  std::set<std::string> left(names.begin(), names.end());
  for (const auto& n : {stale1, stale2, old_live}) EXPECT_FALSE(left.contains(n)) << n;
  EXPECT_TRUE(left.contains(live));
  for (const auto& n : others) EXPECT_TRUE(left.contains(n)) << n;
  EXPECT_TRUE(left.contains("recent.json.tmp.1." + gone));
  EXPECT_TRUE(left.contains("state.json.tmp.2." + gone));
}

}  // namespace
}  // namespace holvik::state
