// Which paths the page may read and delete, and where the crash directory
// goes for each environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "crash_reporter/crash_files.hpp"
#include "crash_reporter/crash_reporter.hpp"
#include "crash_reporter/crash_test_support.hpp"
#include "util/format.hpp"

namespace holvik::crash_reporter {
namespace {

namespace fs = std::filesystem;
using detail::CrashDir;
using testing_support::listing;
using testing_support::mode_of;
using testing_support::ScratchDir;
using testing_support::write_file;

// Checks which paths crash reports may be read from and deleted at, and how the crash directory is
// chosen and prepared. The read and delete tests share a fixture with a small tree of reports,
// links and look-alike names, and pass a CrashDir to the functions explicitly. The directory tests
// follow the two steps in order: plan_crash_dir turns environment values and a user id into a
// DirPlan, and prepare_crash_dir turns that plan into a CrashDir, which is either usable or
// carries a refusal text. That text later comes back as the error of reads and deletes.
const std::string kReport = "report text\n=== panic message ===\npanicked at a:1:1\n";

// scratch/state/crashes holds crash-1.txt and a subdirectory; scratch/outside
// holds other files; scratch/crashes-evil is a sibling whose name starts
// like the crash directory's.
class CrashReadDelete : public ::testing::Test {
 protected:
  // The members below are built from this path in declaration order, so scratch has to stay first.
  ScratchDir scratch;
  CrashDir dir{scratch.path() / "state" / "crashes", {}};
  fs::path report = dir.path / "crash-1.txt";
  fs::path outside = scratch.path() / "outside";

  void SetUp() override {
    fs::create_directories(dir.path / "sub");
    fs::create_directories(outside);
    // Comparing paths as plain strings would accept this directory, since its full path begins
    // with that of the crash directory. Containment must be decided by whole path components.
    fs::create_directories(scratch.path() / "state" / "crashes-evil");
    write_file(report, kReport);
    write_file(outside / "secret.txt", "secret\n");
    write_file(scratch.path() / "state" / "crashes-evil" / "crash-2.txt", "evil\n");
    // The two links point in opposite directions: crash-3.txt lies inside and leads out,
    // link-in.txt lies outside and leads in. Together they show that the resolved path decides,
    // not the place of the link.
    fs::create_symlink(outside / "secret.txt", dir.path / "crash-3.txt");
    fs::create_symlink(report, outside / "link-in.txt");
  }
};

TEST_F(CrashReadDelete, ReadTable) {
  struct Case {
    std::string what, path;
    std::optional<std::string> text;  // expected text, or
    std::string error_prefix;         // expected start of the error
  };
  // The error prefix tells which step stopped the request: resolving the path, the containment
  // check, or the read itself. The crash directory passes containment and fails only at the read.
  // In the NUL row a C call would stop at the NUL and see the valid crash-1.txt, so the path must
  // be rejected instead of cut short. Rows ending in a bare "canonicalize: " leave the reason
  // open.
  const Case cases[] = {
      {"plain", report.string(), kReport, ""},
      {"through ..", (dir.path / "sub" / ".." / "crash-1.txt").string(), kReport, ""},
      {"link from outside into the directory", (outside / "link-in.txt").string(), kReport, ""},
      {"link inside pointing out", (dir.path / "crash-3.txt").string(), std::nullopt,
       "path is outside crash directory"},
      {"escape with ..", (dir.path / ".." / ".." / "outside" / "secret.txt").string(), std::nullopt,
       "path is outside crash directory"},
      {"sibling with the same prefix",
       (scratch.path() / "state" / "crashes-evil" / "crash-2.txt").string(), std::nullopt,
       "path is outside crash directory"},
      {"the directory itself", dir.path.string(), std::nullopt, "read: Is a directory"},
      {"a subdirectory", (dir.path / "sub").string(), std::nullopt, "read: Is a directory"},
      {"missing", (dir.path / "crash-9.txt").string(), std::nullopt,
       "canonicalize: No such file or directory"},
      {"empty", "", std::nullopt, "canonicalize: "},
      {"embedded NUL", report.string() + std::string(1, '\0') + "/../../outside/secret.txt",
       std::nullopt, "canonicalize: "},
  };
  for (const Case& c : cases) {
    auto r = detail::read_crash_in(dir, c.path);
    if (c.text) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(r.value(), *c.text) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.what << ": " << r.error();
    }
  }
}

TEST_F(CrashReadDelete, ReadRefusesWhatIsNotAReport) {
  // The byte 0xff cannot occur anywhere in valid UTF-8.
  write_file(dir.path / "crash-4.txt", "bad \xff\n");
  // One byte over the limit, 1048577 in all, so the test sits right at the boundary.
  write_file(dir.path / "crash-5.txt", std::string(detail::kMaxReportBytes + 1, 'x'));
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo((dir.path / "crash-6.txt").c_str(), 0600), 0);

  EXPECT_EQ(detail::read_crash_in(dir, (dir.path / "crash-4.txt").string()).error(),
            "read: stream did not contain valid UTF-8");
  EXPECT_EQ(detail::read_crash_in(dir, (dir.path / "crash-5.txt").string()).error(),
            "read: file is larger than 1048576 bytes");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(detail::read_crash_in(dir, (dir.path / "crash-6.txt").string()).error(),
            "read: not a regular file");
  // Catches a read that waits a while before giving up; one that blocked for good would hang the
  // test before this line.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(CrashReadDelete, DeleteTable) {
  // Refused: nothing changes anywhere.
  EXPECT_EQ(detail::delete_crash_in(dir, (dir.path / "crash-3.txt").string()).error(),
            "path is outside crash directory");
  EXPECT_EQ(detail::delete_crash_in(dir, (outside / "secret.txt").string()).error(),
            "path is outside crash directory");
  EXPECT_TRUE(detail::delete_crash_in(dir, dir.path.string()).error().starts_with("delete: "));
  EXPECT_EQ(detail::delete_crash_in(dir, (dir.path / "sub").string()).error(),
            "delete: Is a directory");
  // The subdirectory is empty, so a delete that also removed empty directories would have
  // succeeded on it.
  EXPECT_TRUE(fs::is_directory(dir.path / "sub"));
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));

  // A link from outside deletes the report it resolves to; a second delete
  // of the same report finds nothing.
  EXPECT_TRUE(detail::delete_crash_in(dir, (outside / "link-in.txt").string()).ok());
  EXPECT_FALSE(fs::exists(report));
  // is_symlink does not follow the link, so it still holds now that the target is gone: the delete
  // removed the resolved file and left the link dangling.
  EXPECT_TRUE(fs::is_symlink(outside / "link-in.txt"));
  EXPECT_EQ(detail::delete_crash_in(dir, report.string()).error(),
            "canonicalize: No such file or directory");
}

TEST_F(CrashReadDelete, MissingOrRefusedDirectory) {
  CrashDir gone{scratch.path() / "nowhere" / "crashes", {}};
  // The requested report does exist, so the "dir canonicalize" prefix can only come from the crash
  // directory.
  EXPECT_EQ(detail::read_crash_in(gone, report.string()).error(),
            "dir canonicalize: No such file or directory");
  // The second field is the refusal. Once it is set, reads and deletes fail with it even though
  // the path is valid and holds the report.
  CrashDir refused{dir.path, "unsafe crash directory: /tmp/x is a symbolic link"};
  EXPECT_EQ(detail::read_crash_in(refused, report.string()).error(),
            "dir canonicalize: unsafe crash directory: /tmp/x is a symbolic link");
  EXPECT_EQ(detail::delete_crash_in(refused, report.string()).error(),
            "dir canonicalize: unsafe crash directory: /tmp/x is a symbolic link");
  EXPECT_TRUE(fs::exists(report));
}

TEST(CrashDirResolution, Table) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string dir;
    std::string private_root;
  };
  // An absolute XDG value wins, then an absolute home with .local/state added, then a directory in
  // /tmp named after the user id. Empty and relative values count as unset: "relative/state" with
  // "/home/u" gives /home/u/.local/state/holvik-desktop/crashes. Only the /tmp fallback sets
  // private_root.
  const Case cases[] = {
      {"/state", "/home/u", "/state/holvik-desktop/crashes", ""},
      {"/state/", "/home/u", "/state/holvik-desktop/crashes", ""},
      {nullptr, "/home/u", "/home/u/.local/state/holvik-desktop/crashes", ""},
      {"", "/home/u", "/home/u/.local/state/holvik-desktop/crashes", ""},
      {"relative/state", "/home/u", "/home/u/.local/state/holvik-desktop/crashes", ""},
      {nullptr, nullptr, "/tmp/holvik-desktop-1234/crashes", "/tmp/holvik-desktop-1234"},
      {"", "", "/tmp/holvik-desktop-1234/crashes", "/tmp/holvik-desktop-1234"},
      {nullptr, "home/u", "/tmp/holvik-desktop-1234/crashes", "/tmp/holvik-desktop-1234"},
      {"./x", ".", "/tmp/holvik-desktop-1234/crashes", "/tmp/holvik-desktop-1234"},
  };
  for (const Case& c : cases) {
    auto plan = detail::plan_crash_dir(c.xdg, c.home, 1234);
    std::string label =
        util::format("xdg={} home={}", c.xdg ? c.xdg : "(unset)", c.home ? c.home : "(unset)");
    EXPECT_EQ(plan.dir.lexically_normal().string(), c.dir) << label;
    EXPECT_EQ(plan.private_root.string(), c.private_root) << label;
    EXPECT_EQ(plan.uid, 1234u);
  }
}

TEST(CrashDirResolution, ReadsTheProcessEnvironment) {
  // Copies the value, because the pointer from getenv may not survive a later setenv. The empty
  // optional keeps "unset" apart from "set to an empty string", so restore can bring back either.
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  };
  auto xdg = saved("XDG_STATE_HOME"), home = saved("HOME");
  ::setenv("XDG_STATE_HOME", "", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(resolve_crash_dir(), fs::path("/home/someone/.local/state/holvik-desktop/crashes"));
  ::unsetenv("HOME");
  // The same call now gives another path, so the environment must be read on each call and not
  // remembered.
  EXPECT_EQ(resolve_crash_dir(),
            fs::path(util::format("/tmp/holvik-desktop-{}/crashes", ::geteuid())));
  // The checks above are EXPECT and not ASSERT, so a failure still reaches these lines and later
  // tests see the old environment.
  restore("XDG_STATE_HOME", xdg);
  restore("HOME", home);
}

TEST(CrashDirPrepare, CreatesParentsWithDefaultModeAndTheDirectoryPrivate) {
  ScratchDir scratch;
  // The umask belongs to the whole process. Fixing it at 022 makes the parents 0777 & ~022 = 0755
  // whatever the runner uses, and it is put back before the checks.
  mode_t old = ::umask(022);
  auto plan = detail::plan_crash_dir((scratch.path() / "state").c_str(), nullptr, ::geteuid());
  CrashDir dir = detail::prepare_crash_dir(plan);
  ::umask(old);
  EXPECT_TRUE(dir.usable());
  EXPECT_EQ(dir.path, scratch.path() / "state" / "holvik-desktop" / "crashes");
  // The umask alone would have left group and other access here, so 0700 has to be asked for
  // explicitly.
  EXPECT_EQ(mode_of(dir.path), 0700u);
  EXPECT_EQ(mode_of(scratch.path() / "state" / "holvik-desktop"), 0755u);
  EXPECT_EQ(mode_of(scratch.path() / "state"), 0755u);
}

TEST(CrashDirPrepare, UncreatableDirectoryStaysInUse) {
  ScratchDir scratch;
  // A regular file stands where a parent directory is needed, so creation fails even for root.
  write_file(scratch.path() / "file", "x");
  auto plan = detail::plan_crash_dir((scratch.path() / "file").c_str(), nullptr, ::geteuid());
  CrashDir dir = detail::prepare_crash_dir(plan);
  EXPECT_TRUE(dir.usable());  // later operations fail on their own
  EXPECT_EQ(dir.path, scratch.path() / "file" / "holvik-desktop" / "crashes");
}

TEST(CrashDirPrepare, PrivateRootChecks) {
  ScratchDir scratch;
  const unsigned me = ::geteuid();
  // Builds the plan by hand so that the private root lies in the scratch directory and not in
  // /tmp.
  auto plan_for = [&](const fs::path& root, unsigned uid) {
    detail::DirPlan plan;
    plan.private_root = root;
    plan.dir = root / "crashes";
    plan.uid = uid;
    return plan;
  };

  // Fresh: created 0700 (even under a lax umask), crash directory inside.
  mode_t old = ::umask(0);
  CrashDir fresh = detail::prepare_crash_dir(plan_for(scratch.path() / "fresh", me));
  ::umask(old);
  EXPECT_TRUE(fresh.usable()) << fresh.refusal;
  EXPECT_EQ(mode_of(scratch.path() / "fresh"), 0700u);
  EXPECT_EQ(mode_of(scratch.path() / "fresh" / "crashes"), 0700u);
  // Existing and correct: used again.
  EXPECT_TRUE(detail::prepare_crash_dir(plan_for(scratch.path() / "fresh", me)).usable());

  // Refused, and nothing is created through them.
  fs::create_directory(scratch.path() / "target");
  ::chmod((scratch.path() / "target").c_str(), 0700);
  // The target has the right owner and mode, so a check that followed the link would accept it.
  fs::create_directory_symlink(scratch.path() / "target", scratch.path() / "link");
  fs::create_directory(scratch.path() / "open");
  ::chmod((scratch.path() / "open").c_str(), 0755);
  fs::create_directory(scratch.path() / "theirs");
  ::chmod((scratch.path() / "theirs").c_str(), 0700);
  write_file(scratch.path() / "plain", "x");
  struct Case {
    std::string name;
    unsigned uid;
    std::string reason;
  };
  // Each row breaks one rule. The "theirs" directory really belongs to the current user with mode
  // 0700; the plan names uid me + 1 instead, which gives an owner mismatch without needing root.
  const Case refused[] = {
      {"link", me, "is a symbolic link"},
      {"open", me, "does not have mode 0700"},
      {"theirs", me + 1, "is owned by another user"},
      {"plain", me, "is not a directory"},
  };
  for (const Case& c : refused) {
    CrashDir d = detail::prepare_crash_dir(plan_for(scratch.path() / c.name, c.uid));
    EXPECT_FALSE(d.usable()) << c.name;
    EXPECT_EQ(d.refusal,
              util::format("unsafe crash directory: {} {}", scratch.path() / c.name, c.reason))
        << c.name;
  }
  // The plans put "crashes" directly under the root, so an entry here would mean the directory was
  // made despite the refusal. For the link it would show up in its target.
  EXPECT_TRUE(listing(scratch.path() / "target").empty());
  EXPECT_TRUE(listing(scratch.path() / "open").empty());
  EXPECT_TRUE(listing(scratch.path() / "theirs").empty());
}

}  // namespace
}  // namespace holvik::crash_reporter
