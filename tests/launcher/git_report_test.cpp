// The lasting report of git entries a session made: what the comparison
// finds with real git, that it is kept across a restart and until
// dismissed, that a session of a run that ended uncleanly is checked at the
// next start, and that names are kept as escaped lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/git_report.hpp"
#include "sandbox/git_watch.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace holvik {
namespace {

namespace fs = std::filesystem;
namespace gw = sandbox::git_watch;

testing::ProcessResult sh(const fs::path& dir, const std::string& script) {
  return testing::run_process({"/bin/sh", "-c", script},
                              {"PWD_DIR=" + dir.native(), "HOME=" + dir.native(), "GIT_AUTHOR_NAME=t",
                               "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@t",
                               "GIT_CONFIG_NOSYSTEM=1", "PATH=/usr/bin:/bin"});
}

std::vector<std::string> paths_of(const gw::Report& r, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& f : r.findings) out.push_back(fs::relative(f.path, base).native());
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(GitIndex, GitlinksInEveryIndexVersion) {
  testing::TempDir dir;
  for (const char* version : {"2", "3", "4"}) {
    SCOPED_TRACE(version);
    fs::path repo = dir / (std::string("v") + version);
    auto made = sh(dir.path(), "set -e; git init -q " + repo.native() + " && cd " + repo.native() +
                                   " && echo a > a && git add a && git commit -qm a && "
                                   "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),lib/deep/sub && "
                                   "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),lib/other && "
                                   "git update-index --index-version " + version);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(gw::gitlinks_of_index(testing::read_all(repo / ".git/index")),
              (std::vector<std::string>{"lib/deep/sub", "lib/other"}));
  }
  EXPECT_TRUE(gw::gitlinks_of_index("DIRC\0\0\0\2garbage").empty());
}

// What no bind can stop, done as a tool would, found after the fact; the
// repository the tool moved aside is not named, the new one in its place
// is, and a repository hidden behind 300 folders is found as well.
TEST(GitWatch, FindsWhatTheSessionMade) {
  testing::TempDir dir;
  fs::path ws = dir / "ws", second = dir / "second";
  auto made = sh(dir.path(), "set -e; for r in " + ws.native() + " " + second.native() + " " + (ws / "inner").native() +
                                 "; do git init -q $r; done; cd " + ws.native() + " && echo a > a && git add a && git commit -qm a");
  ASSERT_EQ(made.status, 0) << made.err;
  gw::Snapshot at_launch = gw::take({ws, second}, gw::Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(at_launch.complete);
  at_launch.started = gw::now_stamp();
  {
    auto untouched = gw::compare(at_launch, gw::Clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(untouched.findings.empty()) << untouched.findings.front().path;
  }
  auto tool = sh(dir.path(), "set -e; cd " + ws.native() + R"SH(
git init -q fresh
mkdir -p deep/b/c/d && git init -q deep/b/c/d
mkdir sub2 && echo "gitdir: ../elsewhere" > sub2/.git
mv inner inner-aside && git init -q inner
i=0; while [ $i -lt 300 ]; do mkdir d$(printf %03d $i); i=$((i+1)); done
git init -q zz
git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),evil
echo ../x > .git/commondir
echo '#!/bin/sh' > .git/hooks/post-checkout
)SH" + "git init -q " + (second / "new").native());
  ASSERT_EQ(tool.status, 0) << tool.err;
  auto report = gw::compare(at_launch, gw::Clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(report.complete);
  auto found = paths_of(report, dir.path());
  for (const char* want : {"ws/fresh/.git", "ws/deep/b/c/d/.git", "ws/sub2/.git", "ws/inner/.git", "ws/zz/.git",
                           "ws/evil", "ws/.git/commondir", "ws/.git/hooks/post-checkout", "second/new/.git"})
    EXPECT_TRUE(has(found, want)) << want;
  EXPECT_FALSE(has(found, "ws/inner-aside/.git"));

  // A walk the time limit ended says so.
  EXPECT_FALSE(gw::compare(at_launch, gw::Clock::now() - std::chrono::seconds(1)).complete);
}

TEST(GitReport, KeptAcrossARestartUntilDismissedAndRecoveredAfterACrash) {
  testing::TempDir config, dir;
  // A folder name that would reverse the text around it, and a newline.
  fs::path ws = dir / "w\u202Eop\nx";
  ASSERT_EQ(sh(dir.path(), "git init -q '" + ws.native() + "'").status, 0);
  launcher::GitWatchRecord record{util::Uuid::new_v4(), util::Uuid::new_v4(), ws, "tool", {}};
  record.snapshot = gw::take({ws}, gw::Clock::now() + std::chrono::seconds(10));
  record.snapshot.started = gw::now_stamp();
  {
    launcher::GitReport report(config.path());
    ASSERT_TRUE(report.begin(record).ok());
    EXPECT_FALSE(report.finish(record.session_id).has_value()) << "nothing was made";
  }
  ASSERT_TRUE(launcher::GitReport(config.path()).begin(record).ok());
  ASSERT_EQ(sh(dir.path(), "git init -q '" + (ws / "evil").native() + "'").status, 0);
  // The application ended before the session did: the next start checks.
  launcher::GitReport restarted(config.path());
  auto recovered = restarted.recover();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_TRUE(restarted.recover().empty()) << "checked once";
  auto listed = launcher::GitReport(config.path()).list(record.environment_id).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["after_restart"], true);
  EXPECT_EQ(listed[0]["fully_checked"], true);
  const std::string path = listed[0]["findings"][0]["path"];
  EXPECT_EQ(path, (dir / "w\\u202eop⏎x/evil/.git").native());
  EXPECT_TRUE(launcher::GitReport(config.path()).list(util::Uuid::new_v4()).value().empty());
  // Dismissed, it is gone for good.
  EXPECT_EQ(restarted.dismiss(listed[0]["id"]).value(), true);
  EXPECT_EQ(restarted.dismiss(listed[0]["id"]).value(), false);
  EXPECT_TRUE(launcher::GitReport(config.path()).list(std::nullopt).value().empty());
}

TEST(GitReport, AnUnreadableFileIsAnErrorNotAnEmptyList) {
  testing::TempDir config;
  testing::write_all(config / "git-findings.json", "{not json");
  auto listed = launcher::GitReport(config.path()).list(std::nullopt);
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error().find("not a list of git reports"), std::string::npos);
}

}  // namespace
}  // namespace holvik
