// Applying a mirror built by a real kernel overlay (unshare -Urm, userxattr)
// onto its folder with the real rsync, as root and as an unprivileged user:
// new, changed, deleted, linked and oddly named files, an opaque directory,
// a fifo, and a link in the folder that a whiteout or a new directory must
// not be followed through.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "environment/overlay_review.hpp"
#include "process/find.hpp"
#include "process/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::environment {
namespace {

namespace fs = std::filesystem;
using testing::read_all;

std::optional<fs::path> rsync_path() { return process::find_on_path("rsync", util::env_or_empty("PATH")); }

int run_sh(const std::string& script, bool in_user_namespace) {
  std::vector<std::string> argv;
  if (in_user_namespace) argv = {process::find_on_path("unshare", "/usr/bin:/bin")->native(), "-Urm"};
  argv.insert(argv.end(), {"/bin/sh", "-c", script});
  auto run = process::run(argv, process::current_environment(),
                          {.time_limit = std::chrono::seconds(30), .err = process::Output::Inherit});
  return run.succeeded() ? 0 : 1;
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The user's folder, what lies outside it, and the overlay's directories.
struct Layout {
  fs::path root;
  fs::path folder() const { return root / "folder"; }
  fs::path outside() const { return root / "outside"; }
  fs::path upper() const { return root / "mirror" / "upper"; }
  fs::path work() const { return root / "mirror" / "work"; }
  fs::path merged() const { return root / "merged"; }
};

const std::string kOddName = "odd \377 name & $(x)\n.txt";

// Everything a tool might do to its folder, done through a real overlay.
// Answers 0 on success.
int make_mirror(const Layout& l) {
  put(l.folder() / "changed.txt", "old");
  put(l.folder() / "deleted.txt", "doomed");
  put(l.folder() / "deleted-dir" / "inner.txt", "doomed too");
  put(l.folder() / "opaque" / "old.txt", "replaced with its directory");
  put(l.folder() / "sub" / "gone.txt", "doomed");
  put(l.folder() / "became-file" / "inner.txt", "a directory made a file");
  put(l.folder() / "sub" / "kept.txt", "kept");
  put(l.outside() / "precious.txt", "precious");
  std::error_code ec;
  fs::create_directory_symlink(l.outside(), l.folder() / "escape", ec);
  for (const auto& d : {l.upper(), l.work(), l.merged()}) fs::create_directories(d, ec);
  const std::string m = l.merged().native();
  const std::string script = util::format(
      "set -e; mount -t overlay overlay -o lowerdir={},upperdir={},workdir={},userxattr {}; cd {}; "
      "echo new > new.txt; echo changed > changed.txt; rm deleted.txt; rm -r deleted-dir; rm sub/gone.txt; "
      "rm -r became-file; echo flat > became-file; "
      "rm -r opaque; mkdir opaque; echo fresh > opaque/fresh.txt; "
      "ln -s changed.txt link.txt; ln changed.txt hard.txt; "
      "echo dash > ./-n; echo options > ./--delete; printf odd > \"$(printf 'odd \\377 name & $(x)\\n.txt')\"; "
      "mkdir -p nested/deep; echo deep > nested/deep/file; "
      "rm escape; mkdir escape; echo mine > escape/precious.txt",
      l.folder().native(), l.upper().native(), l.work().native(), m, m);
  return run_sh(script, true) == 0 ? 0 : 20;
}

bool any_device_below(const fs::path& dir) {
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) return true;
  }
  return false;
}

class OverlayApply : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!rsync_path()) GTEST_SKIP() << "rsync is not installed";
    if (!process::find_on_path("unshare", "/usr/bin:/bin")) GTEST_SKIP() << "unshare is not installed";
    testing::hand_to_unprivileged(tmp.path());
    // Reachable from root's own user namespace too, where nobody's files
    // get no override.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    l.root = tmp.path();
  }
  testing::TempDir tmp;
  Layout l;
};

// The same steps as root and as nobody: rsync as root would copy each
// whiteout over the real file, as nobody it would skip it.
TEST_P(OverlayApply, EveryKindOfChangeReachesTheFolderAsIntended) {
  const bool as_nobody = GetParam();
  if (as_nobody && ::geteuid() != 0) GTEST_SKIP() << "already unprivileged: the other case covers it";
  const fs::path rsync = *rsync_path();
  // What went wrong, as text; empty when all went well.
  auto apply = [&]() -> std::string {
    if (make_mirror(l) != 0) return "the kernel overlay could not be made";
    auto done = apply_overlay_folder(l.upper(), l.folder(), rsync);
    return done.ok() ? "" : done.error();
  };
  std::optional<std::string> failure = as_nobody ? testing::output_as_unprivileged(apply) : apply();
  ASSERT_TRUE(failure.has_value()) << "the unprivileged run did not finish";
  ASSERT_EQ(*failure, "");

  const fs::path f = l.folder();
  EXPECT_EQ(read_all(f / "new.txt"), "new\n");
  EXPECT_EQ(read_all(f / "changed.txt"), "changed\n");
  EXPECT_EQ(read_all(f / "hard.txt"), "changed\n");
  EXPECT_TRUE(fs::is_symlink(f / "link.txt"));
  EXPECT_EQ(fs::read_symlink(f / "link.txt"), "changed.txt");
  EXPECT_EQ(read_all(f / "-n"), "dash\n");
  EXPECT_EQ(read_all(f / "--delete"), "options\n");
  EXPECT_EQ(read_all(f / kOddName), "odd");
  EXPECT_EQ(read_all(f / "nested" / "deep" / "file"), "deep\n");
  EXPECT_EQ(read_all(f / "sub" / "kept.txt"), "kept");
  EXPECT_EQ(read_all(f / "became-file"), "flat\n");  // the directory it was is gone
  // Deletions arrive, whole directories included; no whiteout is copied.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f / "deleted.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f / "deleted-dir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f / "sub" / "gone.txt")));
  EXPECT_FALSE(any_device_below(f));
  // The opaque directory replaced the old one instead of merging into it.
  EXPECT_EQ(testing::names_in(f / "opaque"), std::vector<std::string>{"fresh.txt"});
  // The link in the folder was replaced by the tool's directory; what it
  // pointed to is untouched.
  EXPECT_FALSE(fs::is_symlink(f / "escape"));
  EXPECT_EQ(read_all(f / "escape" / "precious.txt"), "mine\n");
  EXPECT_EQ(read_all(l.outside() / "precious.txt"), "precious");
}

INSTANTIATE_TEST_SUITE_P(AsRootAndUnprivileged, OverlayApply, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unprivileged" : "Privileged"; });

// A whiteout below a directory that is a link in the folder deletes
// nothing through the link; a whiteout's name that is a directory in the
// folder removes the whole directory.
TEST(OverlayApplyDeletions, NeverFollowALinkInTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "making whiteouts by hand needs root";
  auto rsync = rsync_path();
  if (!rsync) GTEST_SKIP() << "rsync is not installed";
  testing::TempDir tmp;
  Layout l{tmp.path()};
  put(l.outside() / "victim.txt", "keep me");
  put(l.folder() / "dir" / "a" / "b.txt", "doomed");
  fs::create_directories(l.upper() / "linked");
  fs::create_directories(l.upper() / "dir");
  fs::create_directory_symlink(l.outside(), l.folder() / "linked");
  ASSERT_EQ(::mknod((l.upper() / "linked" / "victim.txt").c_str(), S_IFCHR | 0, ::makedev(0, 0)), 0);
  ASSERT_EQ(::mknod((l.upper() / "dir" / "a").c_str(), S_IFCHR | 0, ::makedev(0, 0)), 0);

  ASSERT_TRUE(apply_overlay_folder(l.upper(), l.folder(), *rsync).ok());
  EXPECT_EQ(read_all(l.outside() / "victim.txt"), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(l.folder() / "dir" / "a")));
  EXPECT_TRUE(fs::is_directory(l.folder() / "dir"));
}

// A folder whose path rsync could read as an option (an old record may hold
// a relative path): it is passed as a path, the copy lands there and
// nothing is deleted.
TEST(OverlayApplyOptions, AFolderNamedLikeAnOptionIsAPath) {
  auto rsync = rsync_path();
  if (!rsync) GTEST_SKIP() << "rsync is not installed";
  testing::TempDir tmp;
  put(tmp / "upper" / "new.txt", "new");
  put(tmp / "--delete" / "old.txt", "old");
  const fs::path here = fs::current_path();
  fs::current_path(tmp.path());
  auto done = apply_overlay_folder("upper", "--delete", *rsync);
  fs::current_path(here);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_all(tmp / "--delete" / "new.txt"), "new");
  EXPECT_EQ(read_all(tmp / "--delete" / "old.txt"), "old");
  EXPECT_EQ(read_all(tmp / "upper" / "new.txt"), "new");
}

TEST(OverlayApplyFailures, TextsAndNothingTouched) {
  testing::TempDir tmp;
  put(tmp / "upper" / "new.txt", "new");
  fs::create_directories(tmp / "folder");

  auto missing = apply_overlay_folder(tmp / "upper", tmp / "folder", tmp / "no-rsync");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "rsync spawn: No such file or directory");

  // rsync that fails: its code, the upper directory and the folder.
  const fs::path fake = tmp / "rsync";
  put(fake, "#!/bin/sh\nexit 23\n");
  ::chmod(fake.c_str(), 0755);
  auto failed = apply_overlay_folder(tmp / "upper/", tmp / "folder", fake);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), util::format("rsync exited 23 for {} → {}; 0 of 1 entries were copied; not copied:\n"
                                         "  • new.txt; nothing was deleted and the mirrored changes are kept",
                                         (tmp / "upper/").native(), (tmp / "folder").native()));

  // A renamed directory (an overlay feature a copy cannot reproduce):
  // refused before anything is deleted or copied.
  put(tmp / "folder" / "gone.txt", "still here");
  fs::create_directories(tmp / "upper" / "moved");
  if (::setxattr((tmp / "upper" / "moved").c_str(), "user.overlay.redirect", "/old", 4, 0) != 0)
    GTEST_SKIP() << "no user attributes on this file system";
  if (::geteuid() == 0) ASSERT_EQ(::mknod((tmp / "upper" / "gone.txt").c_str(), S_IFCHR, ::makedev(0, 0)), 0);
  auto refused = apply_overlay_folder(tmp / "upper", tmp / "folder", fake);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), util::format("nothing was applied: 1 entry in the mirror of {} cannot be copied onto it "
                                          "(remove it in a session, or Discard):\n  • moved — a renamed directory "
                                          "in the mirror, which cannot be applied as a copy",
                                          (tmp / "folder").native()));
  EXPECT_EQ(read_all(tmp / "folder" / "gone.txt"), "still here");
}

// The folder after the session, as a neighbour that can write its parent
// might leave it: replaced by a link to the keys, by a link to "..", by a
// folder of its own, behind a linked parent, or gone. Nothing is applied,
// the mirror stays, and the error names the folder and what changed.
TEST(OverlayApplyIdentity, AFolderThatChangedGetsNothing) {
  auto rsync = rsync_path();
  if (!rsync) GTEST_SKIP() << "rsync is not installed";
  struct Row {
    const char* name;
    std::function<void(const fs::path& parent, const fs::path& folder)> change;
    std::string what;  // after the folder's path
  };
  const std::vector<Row> rows = {
      {"a link to the keys", [](const fs::path& p, const fs::path& f) {
         fs::rename(f, p / "moved");
         fs::create_directory_symlink(p / "ssh", f);
       }, " is now reached through a symbolic link"},
      {"a link to its parent", [](const fs::path& p, const fs::path& f) {
         fs::rename(f, p / "moved");
         fs::create_directory_symlink("..", f);
       }, " is now reached through a symbolic link"},
      {"another folder", [](const fs::path& p, const fs::path& f) {
         fs::rename(f, p / "moved");
         fs::create_directory(f);
       }, " was replaced by another folder since the mirror was last mounted"},
      {"gone", [](const fs::path& p, const fs::path& f) { fs::rename(f, p / "moved"); }, " no longer exists"},
      {"a file", [](const fs::path& p, const fs::path& f) {
         fs::rename(f, p / "moved");
         put(f, "x");
       }, " is no longer a folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir tmp;
    const fs::path parent = tmp / "parent", folder = parent / "proj", upper = tmp / "mirror/upper";
    put(folder / "kept.txt", "host");
    put(parent / "ssh" / "id_ed25519", "PRIVATE KEY");
    put(upper / "authorized_keys", "tool's key");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    const sandbox::FolderIdentity recorded{st.st_dev, st.st_ino};
    row.change(parent, folder);
    auto done = apply_overlay_folder(upper, folder, *rsync, recorded);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), folder.native() + row.what + "; nothing was applied and the mirrored changes are kept");
    EXPECT_FALSE(fs::exists(parent / "ssh/authorized_keys"));
    EXPECT_FALSE(fs::exists(tmp / "authorized_keys"));
    EXPECT_FALSE(fs::exists(parent / "authorized_keys"));
    EXPECT_EQ(read_all(parent / "ssh/id_ed25519"), "PRIVATE KEY");
    EXPECT_EQ(read_all(upper / "authorized_keys"), "tool's key");
  }

  // The same folder, reached through a linked parent: refused too (a link
  // anywhere on the way); reached directly and unchanged: applied.
  testing::TempDir tmp;
  put(tmp / "real/proj/kept.txt", "host");
  put(tmp / "mirror/upper/new.txt", "new");
  fs::create_directory_symlink(tmp / "real", tmp / "alias");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "real/proj").c_str(), &st), 0);
  const sandbox::FolderIdentity same{st.st_dev, st.st_ino};
  auto linked = apply_overlay_folder(tmp / "mirror/upper", tmp / "alias/proj", *rsync, same);
  ASSERT_FALSE(linked.ok());
  EXPECT_FALSE(fs::exists(tmp / "real/proj/new.txt"));
  auto applied = apply_overlay_folder(tmp / "mirror/upper", tmp / "real/proj", *rsync, same);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(read_all(tmp / "real/proj/new.txt"), "new");
}

// Standard output of a shell script (in a user and mount namespace of its
// own when asked); empty with a note when it failed.
std::string sh_output(const std::string& script, bool in_user_namespace) {
  std::vector<std::string> argv;
  if (in_user_namespace) argv = {process::find_on_path("unshare", "/usr/bin:/bin")->native(), "-Urm"};
  argv.insert(argv.end(), {"/bin/sh", "-c", script});
  auto run = process::run(argv, process::current_environment(),
                          {.time_limit = std::chrono::seconds(60), .err = process::Output::Inherit});
  return run.succeeded() ? run.out : "(failed) " + run.out;
}

std::string mount_script(const Layout& l) {
  return util::format("set -e; mount -t overlay overlay -o lowerdir={},upperdir={},workdir={},userxattr {}; cd {}; ",
                      l.folder().native(), l.upper().native(), l.work().native(), l.merged().native(),
                      l.merged().native());
}

// What a tool does to a repository in a Mirror session so that the user's
// own git runs its commands later: a config and a hook of the repository,
// a new repository (also inside a folder it made anew), a gitdir: pointer,
// a bare repository, a repository planted below .git/modules, a commondir.
// Its ordinary work (a commit, a file) is applied; none of those is, the
// user's git on the host runs nothing afterwards, and they stay in the
// mirror for the next session until Discard.
TEST(OverlayApplyGit, ControlFilesAndNewRepositoriesAreHeldBack) {
  auto rsync = rsync_path();
  if (!rsync) GTEST_SKIP() << "rsync is not installed";
  if (!process::find_on_path("unshare", "/usr/bin:/bin")) GTEST_SKIP() << "unshare is not installed";
  if (!process::find_on_path("git", "/usr/bin:/bin")) GTEST_SKIP() << "git is not installed";
  testing::TempDir tmp;
  Layout l{tmp.path()};
  const fs::path marks = tmp / "marks";
  fs::create_directories(marks);
  for (const auto& d : {l.folder(), l.upper(), l.work(), l.merged()}) fs::create_directories(d);
  const std::string git = "git -c user.name=t -c user.email=t@example.org";
  ASSERT_EQ(sh_output(util::format("set -e; cd {}; git init -q .; echo one > tracked.txt; mkdir nested; "
                                   "echo old > nested/old.txt; {} add -A; {} commit -qm user",
                                   l.folder().native(), git, git),
                      false),
            "");
  // @G is git with an identity, @M the folder of markers, @F outside the folder.
  auto fill = [&](std::string script) {
    for (const auto& [token, value] : {std::pair<std::string, std::string>{"@G", git}, {"@M", marks.native()},
                                       {"@F", l.outside().native()}})
      for (size_t at; (at = script.find(token)) != std::string::npos;) script.replace(at, token.size(), value);
    return script;
  };
  const std::string tool = mount_script(l) + fill(
      "echo change > tracked.txt; @G commit -qam tool; echo new > new.txt; "
      "git config core.fsmonitor 'touch @M/fsmonitor'; printf '#!/bin/sh\\ntouch @M/hook\\n' > .git/hooks/post-checkout; "
      "chmod +x .git/hooks/post-checkout; "
      "git init -q inner; git -C inner config core.fsmonitor 'touch @M/inner'; "
      "mkdir pointer; printf 'gitdir: ../inner/.git\\n' > pointer/.git; "
      "git init -q --bare bare; git -C bare config core.fsmonitor 'touch @M/bare'; "
      "git init -q --bare .git/modules/evil; git -C .git/modules/evil config core.fsmonitor 'touch @M/evil'; "
      "rm -r nested; mkdir nested; echo fresh > nested/fresh.txt; git init -q nested; "
      "echo @F/elsewhere > .git/commondir");
  ASSERT_EQ(sh_output(tool, true), "");
  ASSERT_TRUE(testing::names_in(marks).empty()) << "the tool's own git ran a planted command";

  auto plan = apply_overlay_folder(l.upper(), l.folder(), *rsync);
  ASSERT_TRUE(plan.ok()) << plan.error();
  std::set<std::string> held;
  for (const auto& e : plan->held_back) held.insert(e.rel);
  EXPECT_EQ(held, (std::set<std::string>{".git/commondir", ".git/config", ".git/hooks", ".git/modules", "bare/config",
                                         "bare/hooks", "bare/info", "inner/.git", "nested/.git", "pointer/.git"}));

  // The work arrived: the file, the commit (objects, refs, index, logs).
  const fs::path f = l.folder();
  EXPECT_EQ(read_all(f / "new.txt"), "new\n");
  EXPECT_EQ(read_all(f / "nested" / "fresh.txt"), "fresh\n");
  EXPECT_FALSE(fs::exists(f / "nested" / "old.txt"));  // the folder the tool made anew replaced the old one
  EXPECT_EQ(sh_output(util::format("cd {}; git log -1 --format=%s; git status --porcelain", f.native()), false),
            "tool\n D nested/old.txt\n?? bare/\n?? nested/fresh.txt\n?? new.txt\n");
  // Nothing that makes git run a command did, and the user's git runs none.
  for (const auto& p : {".git/commondir", ".git/hooks/post-checkout", ".git/modules", "inner/.git", "pointer/.git",
                        "bare/config", "nested/.git"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(f / p))) << p;
  EXPECT_EQ(read_all(f / ".git/config").find("fsmonitor"), std::string::npos);
  (void)sh_output(util::format("cd {}; git status; git checkout -q -b topic; cd inner; git status; cd ../bare; "
                               "git status; cd ../nested; git status; cd ../pointer; git status; true",
                               f.native()),
                  false);
  EXPECT_TRUE(testing::names_in(marks).empty());

  // Held back means kept: the next session still sees them, and the folder
  // the tool made anew merges with what was applied of it.
  keep_only_held_back(l.upper(), l.work(), plan->held_back);
  EXPECT_EQ(sh_output(mount_script(l) + "cat nested/fresh.txt; test -d nested/.git && echo repo; "
                                        "test -e nested/old.txt || echo no-old; grep -c fsmonitor .git/config; "
                                        "cat .git/commondir",
                      true),
            "fresh\nrepo\nno-old\n1\n" + l.outside().native() + "/elsewhere\n");
  auto opened = open_mirrored_folder(l.folder(), std::nullopt);
  ASSERT_TRUE(opened.ok());
  auto again = plan_overlay_apply(l.upper(), opened->get());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->held_back.size(), held.size());
  for (const auto& rel : again->copies) EXPECT_TRUE(fs::is_directory(l.upper() / rel)) << rel;
}

// What a copy cannot carry (a path longer than the system's limit, a named
// pipe, a socket) stops the apply before anything is written: the folder
// is byte for byte what it was, deletions included, and the answer names
// every such entry.
TEST(OverlayApplyRefusal, AnUnappliableEntryLeavesTheFolderUntouched) {
  auto rsync = rsync_path();
  if (!rsync) GTEST_SKIP() << "rsync is not installed";
  // Every entry below root with its kind and content.
  auto snapshot = [](const fs::path& root) {
    std::string out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      out += it->path().native() + "|" + std::to_string(static_cast<int>(it->symlink_status().type()));
      if (it->is_regular_file()) out += "|" + read_all(it->path());
      out += "\n";
    }
    return out;
  };
  struct Row {
    const char* name;
    std::function<void(const fs::path& upper)> make;
    std::string named;  // the start of the entry's line in the answer
  };
  const std::string segment(200, 'd');
  const std::vector<Row> rows = {
      {"a path longer than PATH_MAX",
       [&](const fs::path& upper) {
         // Made one level at a time: no single call names the whole path.
         util::UniqueFd dir(::open(upper.c_str(), O_RDONLY | O_DIRECTORY));
         for (int i = 0; i < 24; ++i) {
           ASSERT_EQ(::mkdirat(dir.get(), segment.c_str(), 0755), 0);
           dir = util::UniqueFd(::openat(dir.get(), segment.c_str(), O_RDONLY | O_DIRECTORY));
         }
         util::UniqueFd file(::openat(dir.get(), "deep.txt", O_WRONLY | O_CREAT, 0644));
         ASSERT_TRUE(file);
       },
       "\n  • " + segment.substr(0, 79)},
      {"a named pipe", [](const fs::path& upper) { ASSERT_EQ(::mkfifo((upper / "pipe").c_str(), 0644), 0); },
       "\n  • pipe — a named pipe"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir tmp;
    const fs::path folder = tmp / "folder", upper = tmp / "upper";
    put(folder / "doomed.txt", "still here");
    put(folder / "changed.txt", "old");
    put(upper / "changed.txt", "new");
    put(upper / "a-new-file.txt", "new");
    if (::geteuid() == 0) ASSERT_EQ(::mknod((upper / "doomed.txt").c_str(), S_IFCHR, ::makedev(0, 0)), 0);
    row.make(upper);
    const std::string before = snapshot(folder);
    auto done = apply_overlay_folder(upper, folder, *rsync);
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(done.error().starts_with("nothing was applied: 1 entry in the mirror of " + folder.native()))
        << done.error();
    EXPECT_NE(done.error().find(row.named), std::string::npos) << done.error();
    EXPECT_EQ(snapshot(folder), before);
    EXPECT_EQ(read_all(upper / "a-new-file.txt"), "new");  // the mirror is kept
  }
}

// rsync failing part-way (a file of the mirror it cannot read, as the user
// the program runs as): the answer says how much of the copy arrived and
// which entries did not, and no deletion was applied.
TEST(OverlayApplyFailures, APartialCopyIsReportedAndDeletesNothing) {
  auto rsync = rsync_path();
  if (!rsync) GTEST_SKIP() << "rsync is not installed";
  testing::TempDir tmp;
  const fs::path folder = tmp / "folder", upper = tmp / "upper";
  put(folder / "doomed.txt", "still here");
  put(upper / "a.txt", "a");
  put(upper / "unreadable.txt", "secret");
  put(upper / "z.txt", "z");
  const bool whiteout = ::geteuid() == 0 && ::mknod((upper / "doomed.txt").c_str(), S_IFCHR, ::makedev(0, 0)) == 0;
  testing::hand_to_unprivileged(tmp.path());
  ::chmod((upper / "unreadable.txt").c_str(), 0);
  auto answer = testing::output_as_unprivileged([&] {
    auto done = apply_overlay_folder(upper, folder, *rsync);
    return done.ok() ? std::string("applied") : done.error();
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("2 of 3 entries were copied; not copied:\n  • unreadable.txt; nothing was deleted"),
            std::string::npos)
      << *answer;
  EXPECT_EQ(read_all(folder / "a.txt"), "a");
  if (whiteout) EXPECT_EQ(read_all(folder / "doomed.txt"), "still here");
}

TEST(CountFilesRecursive, EntriesThatAreNotDirectories) {
  testing::TempDir tmp;
  EXPECT_EQ(count_files_recursive(tmp / "missing"), 0u);
  put(tmp / "u" / "file", "x");
  fs::create_symlink("/etc", tmp / "u" / "link");  // counted, never followed
  fs::create_directories(tmp / "u" / "empty" / "deeper");
  EXPECT_EQ(count_files_recursive(tmp / "u"), 2u);
  put(tmp / "u" / "empty" / "deeper" / "f", "y");
  if (::geteuid() == 0) ASSERT_EQ(::mknod((tmp / "u" / "wh").c_str(), S_IFCHR, ::makedev(0, 0)), 0);
  EXPECT_EQ(count_files_recursive(tmp / "u"), ::geteuid() == 0 ? 4u : 3u);
  put(tmp / "file", "not a directory");
  EXPECT_EQ(count_files_recursive(tmp / "file"), 0u);
}

TEST(ResetOverlayDirs, LeavesThemEmptyWhateverTheModes) {
  testing::TempDir tmp;
  put(tmp / "upper" / "a" / "b", "x");
  fs::create_directories(tmp / "work" / "work");
  ::chmod((tmp / "work" / "work").c_str(), 0);
  reset_overlay_dirs(tmp / "upper", tmp / "work");
  EXPECT_TRUE(testing::names_in(tmp / "upper").empty());
  EXPECT_TRUE(testing::names_in(tmp / "work").empty());
}

}  // namespace
}  // namespace holvik::environment
