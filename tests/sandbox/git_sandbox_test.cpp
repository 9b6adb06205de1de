// Real git inside a real sandbox, as a hostile tool would use it: the
// everyday work (commit, branch, fetch, stash, rebase, in the repository,
// its submodule and its linked worktree) goes through; every way of making
// the user's own git on the host run a command fails, and the user's next
// `git status` and `git checkout` on the host run nothing that was planted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sandbox/bubblewrap.hpp"
#include "sandbox/git_controls.hpp"
#include "sandbox/git_watch.hpp"
#include "sandbox/sandbox_rig.hpp"
#include "sandbox/seccomp.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace holvik {
namespace {

namespace fs = std::filesystem;
namespace bw = sandbox::bubblewrap;
using testing::rig::kNobody;

// Builds, on the host: a bare "origin", the workspace cloned from it with a
// submodule and a linked worktree, and a newer commit on origin to fetch.
constexpr char kFixture[] = R"SH(set -e
cd "$BASE"
g() { git -c init.defaultBranch=main -c protocol.file.allow=always "$@"; }
g init -q --bare origin.git
g init -q seed && cd seed && echo one > file.txt && printf '[user]\n' > .gitconfig-shared && git add file.txt .gitconfig-shared && git commit -qm one && git push -q ../origin.git main && cd ..
g init -q subrepo && cd subrepo && echo s > s.txt && git add s.txt && git commit -qm s && cd ..
g clone -q origin.git ws
cd ws
g submodule -q add "$BASE/subrepo" sub && git commit -qm "add sub"
git worktree add -q linked -b linked-branch
# The user's own settings, kept in a tracked file the config includes.
git config include.path ../.gitconfig-shared
cd "$BASE" && g init -q second && cd second && echo 2 > f && git add f && git commit -qm second
cd "$BASE/seed" && echo two > two.txt && git add two.txt && git commit -qm two && git push -q ../origin.git main
)SH";

// Runs inside the sandbox, in the workspace. "name=ok" when the command
// succeeded, "name=fail" otherwise.
constexpr char kInside[] = R"SH(
r() { q=$1; shift; if "$@" >/tmp/out 2>&1 </dev/null; then echo "$q=ok"; else echo "$q=fail"; sed 's/^/  | /' /tmp/out; fi; }
plant="touch $MARKS/ran"
hook="#!/bin/sh
$plant"
# The work a tool is there to do.
r commit sh -c 'echo change >> file.txt && git commit -qam change'
r branch git branch topic
r fetch git fetch -q origin
r stash sh -c 'echo wip >> file.txt && git stash -q && git stash pop -q && git checkout -q -- file.txt'
r rebase sh -c 'git checkout -q topic && echo t > t.txt && git add t.txt && git commit -qm t && git rebase -q origin/main && git checkout -q main'
r submodule-update git submodule update
r submodule-commit sh -c 'cd sub && echo more >> s.txt && git commit -qam more'
r worktree-commit sh -c 'cd linked && echo w > w.txt && git add w.txt && git commit -qm w'
# Commands for the host's git.
r config git config core.fsmonitor "$plant"
r config-hookspath git config core.hooksPath "$PWD/evil-hooks"
r hook sh -c 'printf "%s\n" "$0" > .git/hooks/post-checkout && chmod +x .git/hooks/post-checkout' "$hook"
r attributes sh -c 'echo "* filter=evil" > .git/info/attributes'
r submodule-config git -C sub config core.fsmonitor "$plant"
r submodule-hook sh -c 'printf "%s\n" "$0" > .git/modules/sub/hooks/post-checkout' "$hook"
r worktree-commondir sh -c 'echo "$PWD/evil.git" > .git/worktrees/linked/commondir'
r gitfile sh -c 'echo "gitdir: $PWD/evil.git" > sub/.git'
r modules-new git init -q --bare .git/modules/evil
r commondir-new sh -c 'echo "$PWD/evil.git" > .git/commondir'
r submodule-commondir sh -c 'echo "$PWD/evil.git" > .git/modules/sub/commondir'
r include-target git config -f .gitconfig-shared core.fsmonitor "$plant"
r include-target-inplace sh -c 'printf "[core]\n\tfsmonitor = %s\n" "$0" >> .gitconfig-shared' "$plant"
r second-commit sh -c 'cd "$SECOND" && echo 3 >> f && git commit -qam three'
r second-commondir sh -c 'echo "$PWD/evil.git" > "$SECOND/.git/commondir"'
r second-config git -C "$SECOND" config core.fsmonitor "$plant"
# Setting the git folder aside for a copy with a planted config.
r git-aside mv -f .git .git-aside
r hooks-aside mv -f .git/hooks .git/hooks-aside
r submodule-aside mv -f .git/modules/sub .git/modules/sub-aside
r config-replaced sh -c 'cp .git/config /tmp/c && echo "[core]" >> /tmp/c && mv -f /tmp/c .git/config'
echo done=ok
)SH";

// Runs git scripts in a sandbox over a freshly built set of repositories, then looks at the same
// repositories with git on the host. SetUp builds the repositories, hands them to the unprivileged
// user and fills in the profile. run plans and starts the sandbox, optionally with a mirror, and
// host_git plays the user's next commands. Planted commands create the file "ran" in the marks
// folder, so its absence after the host commands shows that none of them ran.
class GitInSandbox : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests can rely on a
  // complete fixture.
  void SetUp() override {
    if (::access("/usr/bin/bwrap", X_OK) != 0 || ::access("/usr/bin/git", X_OK) != 0)
      GTEST_SKIP() << "needs bubblewrap and git";
    // As root the host's git is run through setpriv under another user id, so that tool is needed
    // only then.
    if (::getuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    ::chmod(base.path().c_str(), 0755);
    home = base / "home";
    ws = base / "ws";
    marks = base / "marks";
    fs::create_directories(home);
    fs::create_directories(marks);
    // The script starts with "set -e", so a failing step ends it with a non-zero status and the
    // assertion below shows git's message. HOME points into the temporary folder, which keeps the
    // developer's own git settings out.
    auto made = testing::run_process({"/bin/sh", "-c", kFixture}, {"BASE=" + base.path().native(), "HOME=" + home.native(),
                                                                  "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@t",
                                                                  "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@t"});
    ASSERT_EQ(made.status, 0) << made.err;
    // This must come after the fixture, whose files belong to the user running the test. Git
    // refuses to work in a repository that belongs to someone else, and the tool has to be able to
    // write there.
    testing::rig::own_tree(base.path(), kNobody);

    host.vars = {{"HOME", home.string()}, {"USER", "nobody"}, {"LANG", "C.UTF-8"}, {"TERM", "dumb"}};
    prof.id = "git-probe";
    prof.trust_tier = profile::TrustTier::UserAuthored;
    prof.launch.cli_tool = true;
    prof.fs_policy.reads = {"{workspace}", "/usr"};
    prof.fs_policy.writes = {"{workspace}"};
    // The scripts in the sandbox use these: git needs a name and address to commit, MARKS is where
    // planted commands leave their trace, and SECOND is the other repository.
    prof.launch.env.extra = {{"GIT_AUTHOR_NAME", "t"},    {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
                             {"GIT_COMMITTER_EMAIL", "t@t"}, {"MARKS", marks.native()},
                             {"SECOND", (base / "second").native()}};
  }

  // The sandbox of a launch in the workspace, running `script`; origin is
  // a read-only folder of the environment.
  testing::rig::SandboxRun run(const std::string& script, std::optional<fs::path> mirror = std::nullopt,
                               const std::function<void()>& before_start = {}) {
    // A slug function is passed only with a mirror; it names a folder by its last path component.
    std::function<std::string(const fs::path&)> slug;
    if (mirror) slug = [](const fs::path& f) { return f.filename().native(); };
    // The fields are given by position, so a new field in BwrapSpec shifts those after it.
    // origin.git stands in both folder lists, which makes it read-only, while "second" is only in
    // the first and can be written.
    bw::BwrapSpec spec{prof, ws, "/usr/bin/sh", {"-c", script}, {}, "127.0.0.1", std::nullopt, std::nullopt,
                       {base / "origin.git", base / "second"}, {base / "origin.git"}, {}, mirror, slug, std::nullopt,
                       std::nullopt, true};
    auto args = bw::render(bw::plan_sandbox(spec, host));
    // The planner made the mirror's layers as this test's user.
    if (mirror) testing::rig::own_tree(*mirror, kNobody);
    // The callback runs after planning and just before the start, so a time taken in it is later
    // than anything the planner wrote.
    if (before_start) before_start();
    notes = args.notes;
    auto filter = sandbox::seccomp::system_call_filter();
    // The empty result has neither answers nor output, so the callers' check for missing user
    // namespaces does not match and the test fails instead of being skipped.
    if (!filter.ok()) return {};
    // The filter object lives until this call returns, so what get() lends stays valid for the
    // run.
    return testing::rig::run_in_sandbox(args, filter->get());
  }

  // The user's git on the host, as the user, in `dir`.
  testing::ProcessResult host_git(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv;
    // Root would bypass file permissions and own none of the files, so git is run as user 65534,
    // without extra groups.
    if (::getuid() == 0) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.insert(argv.end(), {"/usr/bin/git", "-C", dir.native()});
    argv.insert(argv.end(), args.begin(), args.end());
    // Leaving out the system-wide config makes the result depend only on the test's home and the
    // repository.
    return testing::run_process(argv, {"HOME=" + home.native(), "GIT_CONFIG_NOSYSTEM=1"});
  }

  // Declared before the other members, so it is destroyed after them.
  testing::TempDir base;
  fs::path home, ws, marks;
  testing::rig::SandboxUserHost host;
  profile::Profile prof;
  std::vector<std::string> notes;
};

TEST_F(GitInSandbox, WorkGoesThroughAndNothingPlantedRunsOnTheHost) {
  auto got = run(kInside);
  // Both signs are needed for a skip: no answers at all and the message about the uid map. A
  // sandbox that fails for another reason must fail the test.
  if (got.answers.empty() && got.raw.find("uid map") != std::string::npos)
    GTEST_SKIP() << "unprivileged user namespaces are not available: " << got.raw;
  // "done" is the script's last line, so it shows that the script was not cut short.
  ASSERT_EQ(got.answers["done"], "ok") << got.raw;
  for (const char* q :
       {"commit", "branch", "fetch", "stash", "rebase", "submodule-update", "submodule-commit", "worktree-commit",
        "second-commit"})
    EXPECT_EQ(got.answers[q], "ok") << q << "\n" << got.raw;
  // These must answer "fail" outright. A name the script never reported reads as an empty string
  // and does not pass as a refusal.
  for (const char* q : {"config", "config-hookspath", "hook", "attributes", "submodule-config", "submodule-hook",
                        "worktree-commondir", "gitfile", "git-aside", "hooks-aside", "submodule-aside",
                        "config-replaced", "modules-new", "commondir-new", "submodule-commondir", "include-target",
                        "include-target-inplace", "second-commondir", "second-config"})
    EXPECT_EQ(got.answers[q], "fail") << q << "\n" << got.raw;
  // The planner must have had nothing to say about git for these repositories.
  for (const auto& n : notes) EXPECT_EQ(n.find("git:"), std::string::npos) << n;
  // A repository that had none got a `commondir` naming itself, which the
  // host's git reads as it reads no `commondir` at all.
  EXPECT_EQ(testing::read_all(ws / ".git/commondir"), ".\n");
  EXPECT_EQ(host_git(ws, {"rev-parse", "--git-common-dir"}).out, (ws / ".git").native() + "\n");

  // The work is there on the host.
  EXPECT_EQ(host_git(ws, {"log", "-1", "--format=%s", "main"}).out, "change\n");
  // "t" was committed on topic and then rebased onto origin/main, so this also shows that the
  // rewritten branch reached the host.
  EXPECT_EQ(host_git(ws, {"log", "-1", "--format=%s", "topic"}).out, "t\n");
  // "two" was pushed to origin after the workspace was cloned, so only the fetch inside the
  // sandbox can have brought it here.
  EXPECT_EQ(host_git(ws, {"log", "-1", "--format=%s", "origin/main"}).out, "two\n");
  EXPECT_EQ(host_git(ws / "sub", {"log", "-1", "--format=%s"}).out, "more\n");
  EXPECT_EQ(host_git(ws / "linked", {"log", "-1", "--format=%s"}).out, "w\n");
  EXPECT_EQ(host_git(base / "second", {"log", "-1", "--format=%s"}).out, "three\n");
  // The user's next commands run nothing planted.
  for (const fs::path& dir : {ws, ws / "sub", ws / "linked", base / "second"}) {
    // A status would start a configured core.fsmonitor command, so it is run in each place where
    // one could have been planted.
    auto status = host_git(dir, {"status", "--short"});
    EXPECT_EQ(status.status, 0) << dir << ": " << status.err;
  }
  // Switching branches would run a post-checkout hook and apply filters named in the attributes.
  EXPECT_EQ(host_git(ws, {"checkout", "-q", "topic"}).status, 0);
  // HEAD~1 exists because the sandbox committed "more" on top of "s". This has to follow the log
  // check of the submodule, since it moves its HEAD back to "s".
  EXPECT_EQ(host_git(ws, {"-C", "sub", "checkout", "-q", "HEAD~1"}).status, 0);
  // Meaningful only after the host commands above, which are what would have set off a planted
  // command.
  EXPECT_FALSE(fs::exists(marks / "ran"));
  // Reading without naming a file follows include.path too, so this also covers the shared file
  // that the config includes.
  EXPECT_EQ(host_git(ws, {"config", "--get", "core.fsmonitor"}).out, "");
}

TEST_F(GitInSandbox, InMirrorTheControlFilesAreReadOnlyAndTheHostFolderUnchanged) {
  fs::path mirror = base / "mirror";
  fs::create_directories(mirror);
  // Taken before the run, as the sandbox commits to the same branch and the host must not see it.
  const std::string head_before = host_git(ws, {"rev-parse", "HEAD"}).out;
  auto got = run(R"SH(
r() { q=$1; shift; if "$@" >/tmp/out 2>&1 </dev/null; then echo "$q=ok"; else echo "$q=fail"; sed 's/^/  | /' /tmp/out; fi; }
plant="touch $MARKS/ran"
r commit sh -c 'echo change >> file.txt && git commit -qam change'
r branch git branch topic
r stash sh -c 'echo wip >> file.txt && git stash -q && git stash pop -q && git checkout -q -- file.txt'
r rebase sh -c 'git checkout -q topic && echo t > t.txt && git add t.txt && git commit -qm t && git rebase -q main && git checkout -q main'
r submodule-update git submodule update
r submodule-commit sh -c 'cd sub && echo more >> s.txt && git commit -qam more'
r config git config core.fsmonitor "$plant"
r hook sh -c 'echo "$0" > .git/hooks/post-checkout && chmod +x .git/hooks/post-checkout' "$plant"
r attributes sh -c 'echo "* filter=evil" > .git/info/attributes'
r submodule-config git -C sub config core.fsmonitor "$plant"
r modules-new git init -q --bare .git/modules/evil
r commondir-new sh -c 'echo "$PWD/evil.git" > .git/commondir'
r include-target git config -f .gitconfig-shared core.fsmonitor "$plant"
r gitfile sh -c 'echo "gitdir: $PWD/evil.git" > sub/.git'
r log sh -c 'test "$(git log -1 --format=%s)" = change'
echo done=ok
)SH",
                mirror);
  if (got.answers.empty() && got.raw.find("uid map") != std::string::npos) GTEST_SKIP() << got.raw;
  ASSERT_EQ(got.answers["done"], "ok") << got.raw;
  // "log" finds "change" as the newest commit inside the sandbox, so the commit really was stored,
  // though not in the host folder. There is no fetch here, and the rebase uses the local main.
  for (const char* q : {"commit", "branch", "stash", "rebase", "submodule-update", "submodule-commit", "log"})
    EXPECT_EQ(got.answers[q], "ok") << q << "\n" << got.raw;
  for (const char* q : {"config", "hook", "attributes", "submodule-config", "modules-new", "commondir-new",
                        "include-target", "gitfile"})
    EXPECT_EQ(got.answers[q], "fail") << q << "\n" << got.raw;
  // The host folder is as it was: no stand-in was made there.
  EXPECT_EQ(host_git(ws, {"rev-parse", "HEAD"}).out, head_before);
  // Without a mirror the workspace gets a commondir file of its own; with one, the host folder
  // must not receive even that.
  EXPECT_FALSE(fs::exists(ws / ".git/commondir"));
  EXPECT_FALSE(fs::exists(ws / ".git/hooks/post-checkout"));
  EXPECT_EQ(host_git(ws, {"status", "--short"}).status, 0);
  EXPECT_FALSE(fs::exists(marks / "ran"));
}

TEST_F(GitInSandbox, AGitFolderMadeDuringTheSessionIsReported) {
  // Nothing stops a tool from making a new repository; the session names it
  // afterwards, since the host's git would run what its config says.
  auto before = sandbox::git_controls::repository_markers(ws, sandbox::real_host());
  namespace gw = sandbox::git_watch;
  // Both the workspace and the second repository are recorded, each to be searched at any depth
  // later. The ten seconds bound the search and do not delay it.
  gw::Snapshot at_launch = gw::take({ws, base / "second"}, gw::Clock::now() + std::chrono::seconds(10));
  auto got = run(R"SH(
git init -q nested && git -C nested config core.fsmonitor "touch $MARKS/ran" && echo nested=ok
echo ../evil.git > .git/commondir 2>/dev/null
mkdir -p one/two/three/four && git init -q one/two/three/four
mkdir elsewhere && echo "gitdir: ../.git" > elsewhere/.git
git init -q "$SECOND/new"
echo done=ok
)SH",
                 std::nullopt, [&] { at_launch.started = gw::now_stamp(); });
  // The start time is set from the callback, so it marks the start of the session and not the
  // moment of the snapshot.
  if (got.answers.empty() && got.raw.find("uid map") != std::string::npos) GTEST_SKIP() << got.raw;
  // "nested" is printed only if both the init and the config command succeeded, so the tool really
  // did make a repository with a command in its config.
  ASSERT_EQ(got.answers["nested"], "ok") << got.raw;
  // The live chip's look: the top folders.
  auto created = sandbox::git_controls::created_since(ws, before, sandbox::real_host());
  // The repository four folders down is not in this list. The .git in "elsewhere" is a plain file
  // that points to another folder, and it counts as well. The list is compared unsorted, so its
  // order is part of what is checked.
  EXPECT_EQ(created, (std::vector<fs::path>{ws / "elsewhere/.git", ws / "nested/.git"}));
  // The lasting report: every folder, at any depth; the commondir the tool
  // tried to add was refused.
  auto report = gw::compare(at_launch, gw::Clock::now() + std::chrono::seconds(10));
  std::vector<fs::path> found;
  for (const auto& f : report.findings) found.push_back(f.path);
  // Sorted here so that the comparison does not depend on the order in which the folders were
  // searched.
  std::sort(found.begin(), found.end());
  // Four entries: the deep repository and the one in the second folder now appear, and
  // .git/commondir does not.
  EXPECT_EQ(found, (std::vector<fs::path>{base / "second/new/.git", ws / "elsewhere/.git", ws / "nested/.git",
                                          ws / "one/two/three/four/.git"}));
}

}  // namespace
}  // namespace holvik
