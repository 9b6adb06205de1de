// A session's workspace facts kept by its watch: changes that matter are
// seen without anyone listing, plain files cost no look, and the lists read
// the answer without touching the workspace, however many files it holds.
#include "launcher/workspace_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "ipc_socket/dispatch.hpp"
#include "launcher/registry.hpp"
#include "support/managed_app.hpp"
#include "support/temp_dir.hpp"
#include "util/format.hpp"
#include "util/runtime.hpp"

namespace holvik::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<WorkspaceWatch> watch(const fs::path& ws, std::vector<fs::path> at_launch = {}) {
  auto started = util::runtime::block_on(WorkspaceWatch::start(ws, std::move(at_launch)), 20s);
  return started ? *started : nullptr;
}

// Until the facts satisfy `ok` or 5 s pass.
template <class Ok>
bool eventually(const WorkspaceWatch& w, Ok ok) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms))
    if (ok(w.facts())) return true;
  return false;
}

void make_files(const fs::path& dir, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int fd = ::open((dir / util::format("f{}", i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

TEST(WorkspaceWatch, SeesGitEntriesComeAndGoWithoutLookingAtPlainFiles) {
  testing::TempDir dir;
  const fs::path ws = dir.path();
  fs::create_directories(ws / "a" / "b");
  fs::create_directories(ws / "old" / ".git");
  auto w = watch(ws, {ws / "old" / ".git"});
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->facts().is_git_workspace);
  EXPECT_TRUE(w->facts().git_created_in_session.empty());

  fs::create_directory(ws / ".git");
  EXPECT_TRUE(eventually(*w, [&](const WorkspaceFacts& f) {
    return f.is_git_workspace && f.git_created_in_session == std::vector<fs::path>{ws / ".git"};
  }));
  // Deeper down, and a `commondir` added to a git folder known at launch.
  std::ofstream(ws / "a" / "b" / ".git") << "gitdir: /elsewhere\n";
  std::ofstream(ws / "old" / ".git" / "commondir") << "/elsewhere\n";
  EXPECT_TRUE(eventually(*w, [&](const WorkspaceFacts& f) { return f.git_created_in_session.size() == 3; }));

  // Plain files: read as events, never a look.
  std::this_thread::sleep_for(300ms);
  const size_t looks = w->looks();
  make_files(ws / "a", 2000);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w->looks(), looks);

  // A folder made after the launch is watched as well.
  fs::create_directory(ws / "new");
  std::this_thread::sleep_for(300ms);
  fs::create_directory(ws / "new" / ".git");
  EXPECT_TRUE(eventually(*w, [&](const WorkspaceFacts& f) { return f.git_created_in_session.size() == 4; }));

  fs::remove(ws / ".git");
  EXPECT_TRUE(eventually(*w, [&](const WorkspaceFacts& f) { return !f.is_git_workspace; }));

  // Stopped: the answer stays; a last look still sees what changed.
  w->stop();
  fs::create_directory(ws / ".git");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(w->facts().is_git_workspace);
  auto last = util::runtime::block_on(w->look_again(), 20s);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->is_git_workspace);
}

struct ListCost : ::testing::Test, testing::ManagedApp {
  void SetUp() override { manage_all(); }

  // The quickest of many calls: what a call costs, free of the machine's
  // other work.
  template <class Fn>
  static std::chrono::nanoseconds quickest(Fn fn) {
    auto best = std::chrono::nanoseconds::max();
    for (int i = 0; i < 200; ++i) {
      auto began = std::chrono::steady_clock::now();
      fn();
      best = std::min<std::chrono::nanoseconds>(best, std::chrono::steady_clock::now() - began);
    }
    return best;
  }

  struct Costs {
    std::chrono::nanoseconds list, status;
  };

  // launcher_list through the dispatcher and the socket's `status`, with one
  // session on `ws`.
  Costs costs_with(const fs::path& ws) {
    SessionInfo info;
    info.id = util::Uuid::new_v4();
    info.profile_id = "p";
    info.workspace = ws;
    auto session = std::make_unique<LaunchSession>(info);
    session->workspace = watch(ws);
    EXPECT_TRUE(session->workspace);
    registry->add(std::move(session));
    auto ctx = ipc_socket::context_of(app);
    Costs out;
    out.list = quickest([&] {
      auto responder = std::make_shared<testing::RecordingResponder>();
      shell::Invocation inv{"launcher_list", Json::object(), false, app, responder};
      ASSERT_TRUE(commands::invoke_handler(inv));
      ASSERT_TRUE(responder->wait(std::chrono::seconds(5)));
      ASSERT_TRUE(responder->ok());
      ASSERT_EQ(responder->value().size(), 1u);
    });
    out.status = quickest([&] {
      auto status = ipc_socket::handle_status(ctx);
      ASSERT_TRUE(status.ok());
      ASSERT_EQ((*status)["active_sessions"], 1);
    });
    EXPECT_TRUE(registry->stop(info.id).ok());
    return out;
  }
};

TEST_F(ListCost, ListingsCostTheSameWhateverTheWorkspaceHolds) {
  fs::create_directories(tmp / "empty");
  fs::create_directories(tmp / "full" / "src");
  make_files(tmp / "full", 100000);
  make_files(tmp / "full" / "src", 100000);
  // Taken in turns, the quickest of each kept: a loaded machine slows
  // whichever side it happens to land on, never both for long.
  Costs empty{std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max()}, full = empty;
  for (int round = 0; round < 3; ++round)
    for (auto* side : {&empty, &full}) {
      Costs c = costs_with(tmp / (side == &empty ? "empty" : "full"));
      side->list = std::min(side->list, c.list);
      side->status = std::min(side->status, c.status);
    }
  double list_ratio = double(full.list.count()) / double(empty.list.count());
  double status_ratio = double(full.status.count()) / double(empty.status.count());
  RecordProperty("launcher_list_ratio", util::format("{}", list_ratio));
  RecordProperty("status_ratio", util::format("{}", status_ratio));
  std::printf("200,000 files against none: launcher_list %.1f us / %.1f us (%.2f), status %.2f us / %.2f us (%.2f)\n",
              full.list.count() / 1e3, empty.list.count() / 1e3, list_ratio, full.status.count() / 1e3,
              empty.status.count() / 1e3, status_ratio);
  // Even the quickest call of a few microseconds moves by up to about 1.5x
  // with where the scheduler puts the caller and the worker on a two-core
  // machine; walking the files would cost a thousand times as much.
  EXPECT_LE(list_ratio, 3.0);
  EXPECT_LE(status_ratio, 3.0);
}

}  // namespace
}  // namespace holvik::launcher
