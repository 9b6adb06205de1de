// The life-cycle and mirror-review commands through the dispatcher, with
// sessions whose "watchers" end them a little after the stop, as real ones
// do: the store step waits for them; apply and discard refuse while an
// overlay session runs or is ending. Real sandboxed launches and the state
// table through the real application are in tests/e2e.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "audit/audit_ledger.hpp"
#include "commands/dispatcher.hpp"
#include "environment/store.hpp"
#include "launcher/registry.hpp"
#include "process/find.hpp"
#include "sandbox/mirror_record.hpp"
#include "sandbox/nested_namespaces.hpp"
#include "process/spawn.hpp"
#include "sandbox/probe.hpp"
#include "environment/overlay_review.hpp"
#include "state/app_state.hpp"
#include "support/managed_app.hpp"
#include "support/recording_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"
#include "vault/vault.hpp"

namespace holvik::commands {
namespace {

namespace fs = std::filesystem;
using testing::read_all;

struct LifecycleCommands : ::testing::Test, testing::ManagedApp {
  std::vector<std::thread> watchers;
  std::atomic<int> retired{0};

  void SetUp() override { manage_all(); }
  void TearDown() override {
    end_all();  // each watcher waits for its stop
    for (auto& t : watchers) t.join();
  }

  // A session whose watcher retires it `grace` after its stop; meanwhile
  // its dying "sandbox" keeps calling while_dying.
  util::Uuid add_session(const util::Uuid& env, const std::string& profile,
                         environment::WriteMode mode = environment::WriteMode::direct,
                         std::chrono::milliseconds grace = std::chrono::milliseconds(300),
                         std::function<void()> while_dying = [] {},
                         std::optional<std::string> scope_unit = std::nullopt) {
    launcher::SessionInfo info;
    info.id = util::Uuid::new_v4();
    info.profile_id = profile;
    info.workspace = tmp.path();
    info.environment_id = env;
    info.launched_write_mode = mode;
    info.scope_unit = std::move(scope_unit);
    auto session = std::make_unique<launcher::LaunchSession>(info);
    auto [tx, rx] = launcher::make_stop_signal();
    *session->stop_tx.lock() = std::move(tx);
    registry->add(std::move(session));
    watchers.emplace_back([this, id = info.id, grace, while_dying, rx = std::move(rx)] {
      pollfd p{rx.fd.get(), POLLIN, 0};
      while (::poll(&p, 1, -1) < 0) {
      }
      for (auto until = std::chrono::steady_clock::now() + grace; std::chrono::steady_clock::now() < until;) {
        while_dying();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      registry->retire(id);
      ++retired;
    });
    return info.id;
  }
  void end_all() {
    for (const auto& v : registry->list()) (void)registry->stop(v.info.id);
  }

  std::pair<bool, Json> call(const std::string& name, const util::Uuid& id) {
    return call(name, Json{{"environmentId", id.hyphenated()}});
  }
  std::pair<bool, Json> call(const std::string& name, Json args) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    shell::Invocation inv{name, std::move(args), false, app, responder};
    EXPECT_TRUE(invoke_handler(inv)) << name;
    EXPECT_TRUE(responder->wait(std::chrono::seconds(30))) << name;
    return {responder->ok(), responder->value()};
  }
  Json ok(const std::string& name, const util::Uuid& id) {
    auto [good, value] = call(name, id);
    EXPECT_TRUE(good) << name << ": " << value.dump();
    return value;
  }
  std::string err(const std::string& name, const util::Uuid& id) {
    auto [good, value] = call(name, id);
    EXPECT_FALSE(good) << name << ": " << value.dump();
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  size_t changed_events() {
    host->drain_until([] { return false; }, std::chrono::milliseconds(50));
    size_t n = 0;
    for (const auto& e : host->events()) n += e.name == "holvik://sessions-changed" && e.payload == "null";
    return n;
  }

  util::Uuid environment(std::vector<fs::path> folders, environment::WriteMode mode = environment::WriteMode::direct) {
    auto made = store->create("E", std::move(folders), {"claude-code"});
    EXPECT_TRUE(made.ok());
    EXPECT_TRUE(store->set_write_mode(made->id, mode).ok());
    return made->id;
  }
};

TEST_F(LifecycleCommands, PauseStoresOnlyOnceItsSessionsHaveEnded) {
  const util::Uuid env = environment({tmp.path()}), other = environment({tmp.path()});
  add_session(env, "tool-a");
  add_session(env, "tool-b");
  add_session(env, "tool-a");
  const util::Uuid elsewhere = add_session(other, "tool-a");

  Json paused = ok("environment_pause", env);
  EXPECT_EQ(retired.load(), 3);  // every stopped session had ended before the answer
  EXPECT_EQ(paused["state"], "paused");
  EXPECT_EQ(paused["paused_tool_profile_ids"], Json({"tool-a", "tool-b"}));
  ASSERT_EQ(registry->list().size(), 1u);
  EXPECT_EQ(registry->list()[0].info.id, elsewhere);
  EXPECT_EQ(changed_events(), 1u);

  // Resume takes the remembered tools; each launch fails here (the tools are
  // not attached or installed), which is swallowed: the answer and the event
  // still come.
  Json resumed = ok("environment_resume", env);
  EXPECT_EQ(resumed["state"], "secured");
  EXPECT_EQ(resumed["paused_tool_profile_ids"], Json::array());
  EXPECT_EQ(store->get(env)->paused_tool_profile_ids, std::vector<std::string>{});
  EXPECT_EQ(changed_events(), 2u);
  end_all();
}

TEST_F(LifecycleCommands, DestroyRemovesTheMirrorAfterTheSandboxesEnded) {
  const util::Uuid env = environment({tmp.path()}, environment::WriteMode::overlay);
  const fs::path mirror = store->overlay_root_for(env) / "slug" / "upper";
  fs::create_directories(mirror);
  std::ofstream(mirror / "pending") << "x";
  // The "sandbox" still writes into its mirror while it dies.
  add_session(env, "tool", environment::WriteMode::overlay, std::chrono::milliseconds(400), [mirror] {
    std::error_code ec;
    fs::create_directories(mirror, ec);
  });
  EXPECT_EQ(ok("environment_destroy", env), Json(nullptr));
  EXPECT_EQ(retired.load(), 1);
  EXPECT_FALSE(fs::exists(store->overlay_root_for(env)));
  EXPECT_FALSE(store->get(env));
  EXPECT_EQ(changed_events(), 1u);
  EXPECT_EQ(err("environment_destroy", env), "project `" + env.hyphenated() + "` not found");
  EXPECT_EQ(changed_events(), 1u);  // nothing is emitted after a failure
}

TEST_F(LifecycleCommands, MalformedAndUnknownIds) {
  for (const char* name : {"environment_pause", "environment_resume", "environment_close", "environment_reopen",
                           "environment_destroy", "environment_overlay_changes", "environment_overlay_apply",
                           "environment_overlay_discard", "environment_overlay_summary"}) {
    auto [good, value] = call(name, Json{{"environmentId", "not-a-uuid"}});
    EXPECT_FALSE(good);
    EXPECT_EQ(value.get<std::string>().rfind("bad uuid: ", 0), 0u) << name;
  }
  const util::Uuid unknown = util::Uuid::new_v4();
  const std::string not_found = "project `" + unknown.hyphenated() + "` not found";
  for (const char* name : {"environment_pause", "environment_resume", "environment_close", "environment_reopen",
                           "environment_destroy"})
    EXPECT_EQ(err(name, unknown), not_found) << name;
  for (const char* name : {"environment_overlay_changes", "environment_overlay_apply", "environment_overlay_discard",
                           "environment_overlay_summary"})
    EXPECT_EQ(err(name, unknown), "project not found") << name;
  EXPECT_EQ(changed_events(), 0u);
}

// Mirror review through the commands, on directories laid out as an
// overlay leaves them (the kernel overlays themselves are in
// tests/environment/overlay_review_test.cpp).
TEST_F(LifecycleCommands, MirrorReviewCountsAppliesAndDiscardsEnabledFoldersOnly) {
  if (!process::find_on_path("rsync", util::env_or_empty("PATH"))) GTEST_SKIP() << "rsync is not installed";
  std::vector<fs::path> folders = {tmp / "one", tmp / "two", tmp / "off"};
  for (const auto& f : folders) fs::create_directories(f);
  const util::Uuid direct = environment(folders);
  EXPECT_EQ(ok("environment_overlay_changes", direct), Json(0));
  EXPECT_EQ(err("environment_overlay_apply", direct), "project is not in overlay write mode");
  EXPECT_EQ(err("environment_overlay_discard", direct), "project is not in overlay write mode");

  const util::Uuid env = environment(folders, environment::WriteMode::overlay);
  ASSERT_TRUE(store->set_folder_enabled(env, tmp / "off", false).ok());
  EXPECT_EQ(ok("environment_overlay_changes", env), Json(0));
  EXPECT_EQ(ok("environment_overlay_apply", env), "applied changes across 0 folder(s)");  // never launched

  auto upper = [&](const fs::path& f) { return store->overlay_root_for(env) / environment::overlay_slug_for(f) / "upper"; };
  for (const auto& f : folders) {
    fs::create_directories(upper(f) / "empty-dir");
    std::ofstream(upper(f) / "new.txt") << f.filename().native();
    fs::create_symlink("new.txt", upper(f) / "link");
  }
  EXPECT_EQ(ok("environment_overlay_changes", env), Json(4));
  // What the Apply confirmation shows: the enabled folders' files and links
  // (no deletions here), as host paths.
  Json summary = ok("environment_overlay_summary", env);
  EXPECT_EQ(summary["changed"], Json(4));
  EXPECT_EQ(summary["deleted"], Json(0));
  std::vector<std::string> shown = summary["changed_paths"].get<std::vector<std::string>>();
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{(tmp / "one/link").native(), (tmp / "one/new.txt").native(),
                                             (tmp / "two/link").native(), (tmp / "two/new.txt").native()}));
  EXPECT_EQ(err("environment_overlay_summary", direct), "project is not in overlay write mode");

  // An overlay session running, then ending: both refuse apply and discard,
  // and nothing is touched.
  const std::string busy =
      "a session of this project is running in Mirror mode — stop it before applying or discarding its changes";
  util::Uuid session = add_session(env, "tool", environment::WriteMode::overlay);
  EXPECT_EQ(err("environment_overlay_apply", env), busy);
  EXPECT_EQ(err("environment_overlay_discard", env), busy);
  ASSERT_TRUE(registry->stop(session).ok());
  EXPECT_EQ(err("environment_overlay_apply", env), busy);
  EXPECT_FALSE(fs::exists(tmp / "one" / "new.txt"));
  while (retired.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  {
    testing::ScopedEnv no_rsync("PATH", (tmp / "nothing-here").native());
    EXPECT_EQ(err("environment_overlay_apply", env), "rsync spawn: No such file or directory");
  }
  EXPECT_EQ(ok("environment_overlay_changes", env), Json(4));

  EXPECT_EQ(ok("environment_overlay_apply", env), "applied changes across 2 folder(s)");
  EXPECT_EQ(read_all(tmp / "one" / "new.txt"), "one");
  EXPECT_EQ(read_all(tmp / "two" / "new.txt"), "two");
  EXPECT_TRUE(fs::is_symlink(tmp / "two" / "link"));
  EXPECT_FALSE(fs::exists(tmp / "off" / "new.txt"));
  EXPECT_EQ(ok("environment_overlay_changes", env), Json(0));
  EXPECT_TRUE(fs::is_directory(upper(tmp / "one")));

  // The disabled folder's writes stay until it is enabled again; discard
  // empties (and makes) the enabled folders' directories only.
  const fs::path work_one = upper(tmp / "one").parent_path() / "work";
  EXPECT_EQ(ok("environment_overlay_discard", env), "discarded changes across 2 folder(s)");
  EXPECT_TRUE(fs::is_directory(work_one));
  EXPECT_TRUE(fs::exists(upper(tmp / "off") / "new.txt"));
  ASSERT_TRUE(store->set_folder_enabled(env, tmp / "off", true).ok());
  EXPECT_EQ(ok("environment_overlay_changes", env), Json(2));
  EXPECT_EQ(ok("environment_overlay_discard", env), "discarded changes across 3 folder(s)");
  EXPECT_EQ(ok("environment_overlay_changes", env), Json(0));
  EXPECT_EQ(changed_events(), 0u);
}

// A process holding the mirror mounted while no session is listed (a
// sandbox that outlived its application, or one still ending): Apply and
// Discard refuse and touch nothing until it is gone.
TEST_F(LifecycleCommands, MirrorReviewRefusedWhileAProcessHoldsTheMirror) {
  if (!process::find_on_path("rsync", util::env_or_empty("PATH"))) GTEST_SKIP() << "rsync is not installed";
  if (auto support = sandbox::nested::mirror_support_in(tmp.path().native()); !support.ok()) GTEST_SKIP() << support.error();
  const fs::path folder = tmp / "one";
  fs::create_directories(folder);
  const util::Uuid env = environment({folder}, environment::WriteMode::overlay);
  const fs::path dir = store->overlay_root_for(env) / environment::overlay_slug_for(folder);
  fs::create_directories(dir / "upper");
  fs::create_directories(dir / "work");
  std::ofstream(dir / "upper/new.txt") << "mirrored";
  EXPECT_FALSE(sandbox::nested::mirror_held(dir / "upper"));

  // The overlay mounted as a launch mounts it, in a namespace of its own
  // held by a process that is no session of the registry.
  auto open_dir = [](const fs::path& p) { return util::UniqueFd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); };
  util::UniqueFd lower = open_dir(folder), upper = open_dir(dir / "upper"), work = open_dir(dir / "work");
  sandbox::nested::MirrorLayers layers{20, 21, 22, 900, fs::canonical(folder).native(), fs::canonical(dir / "upper").native(),
                                       fs::canonical(dir / "work").native()};
  ASSERT_TRUE(sandbox::nested::prepare(::getuid(), ::getgid(), false, {layers}).ok());
  process::Spec spec;
  spec.argv = {process::find_on_path("sleep", "/usr/bin:/bin")->native(), "600"};
  spec.fds = {{20, lower.get()}, {21, upper.get()}, {22, work.get()}};
  spec.before_exec = &sandbox::nested::enter;
  auto holder = process::spawn(spec);
  ASSERT_TRUE(holder.ok()) << holder.error().text;
  EXPECT_TRUE(sandbox::nested::mirror_held(dir / "upper"));
  const std::string held =
      "a process still has this project's mirror mounted (a sandbox that has not ended) — end it before applying or "
      "discarding its changes";
  EXPECT_EQ(err("environment_overlay_apply", env), held);
  EXPECT_EQ(err("environment_overlay_discard", env), held);
  EXPECT_FALSE(fs::exists(folder / "new.txt"));
  EXPECT_TRUE(fs::exists(dir / "upper/new.txt"));

  holder.value().kill_and_wait();
  EXPECT_FALSE(sandbox::nested::mirror_held(dir / "upper"));
  EXPECT_EQ(ok("environment_overlay_apply", env), "applied changes across 1 folder(s)");
  EXPECT_EQ(read_all(folder / "new.txt"), "mirrored");
}

// A git config the tool wrote into the folder's repository: the summary
// lists it first and apart, Apply copies the rest and keeps it in the
// mirror, Discard drops it. A folder that cannot be opened still gets a
// summary (with the reason), so Discard can be offered.
TEST_F(LifecycleCommands, MirrorHoldsBackGitControlFilesUntilDiscard) {
  if (!process::find_on_path("rsync", util::env_or_empty("PATH"))) GTEST_SKIP() << "rsync is not installed";
  const fs::path folder = tmp / "repo";
  fs::create_directories(folder / ".git");
  std::ofstream(folder / ".git" / "HEAD") << "ref: refs/heads/main\n";
  const util::Uuid env = environment({folder}, environment::WriteMode::overlay);
  const fs::path upper = store->overlay_root_for(env) / environment::overlay_slug_for(folder) / "upper";
  fs::create_directories(upper / ".git");
  std::ofstream(upper / ".git" / "config") << "[core]\n\tfsmonitor = touch /tmp/ran\n";
  std::ofstream(upper / "new.txt") << "new";

  Json summary = ok("environment_overlay_summary", env);
  EXPECT_EQ(summary["held_back"], Json(1));
  EXPECT_EQ(summary["changed"], Json(1));
  EXPECT_EQ(summary["held_back_entries"],
            Json::array({Json{{"path", (folder / ".git/config").native()}, {"why", "git configuration"}}}));
  EXPECT_EQ(summary["complete"], Json(true));

  EXPECT_EQ(ok("environment_overlay_apply", env),
            "applied changes across 1 folder(s); held back 1 git entry (kept in the mirror: Discard drops it)");
  EXPECT_EQ(read_all(folder / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(folder / ".git" / "config"));
  EXPECT_EQ(ok("environment_overlay_changes", env), Json(1));
  EXPECT_EQ(ok("environment_overlay_summary", env)["changed"], Json(0));

  fs::rename(folder, tmp / "moved");
  summary = ok("environment_overlay_summary", env);
  EXPECT_EQ(summary["held_back"], Json(1));
  EXPECT_EQ(summary["problems"],
            Json::array({folder.native() + " no longer exists; nothing was applied and the mirrored changes are kept"}));
  EXPECT_EQ(ok("environment_overlay_discard", env), "discarded changes across 1 folder(s)");
  EXPECT_EQ(ok("environment_overlay_changes", env), Json(0));
}

// A folder swapped for a link to the keys after the session (by a tool that
// can write its parent): Apply checks every folder before it writes any, so
// not even the unchanged folder gets anything, and the mirror stays.
TEST_F(LifecycleCommands, MirrorApplyWritesNothingWhenAFolderWasSwapped) {
  if (!process::find_on_path("rsync", util::env_or_empty("PATH"))) GTEST_SKIP() << "rsync is not installed";
  std::vector<fs::path> folders = {tmp / "one", tmp / "two"};
  for (const auto& f : folders) fs::create_directories(f);
  fs::create_directories(tmp / "keys");
  std::ofstream(tmp / "keys" / "id_ed25519") << "PRIVATE KEY";
  const util::Uuid env = environment(folders, environment::WriteMode::overlay);
  for (const auto& f : folders) {
    const fs::path dir = store->overlay_root_for(env) / environment::overlay_slug_for(f);
    fs::create_directories(dir / "upper");
    std::ofstream(dir / "upper" / "authorized_keys") << "tool's key";
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    std::ofstream(dir / sandbox::kMirroredFolderRecord) << sandbox::folder_record_text(st.st_dev, st.st_ino);
  }
  fs::rename(tmp / "two", tmp / "two-moved");
  fs::create_directory_symlink(tmp / "keys", tmp / "two");
  EXPECT_EQ(err("environment_overlay_apply", env),
            (tmp / "two").native() + " is now reached through a symbolic link; nothing was applied and the mirrored "
                                     "changes are kept");
  EXPECT_FALSE(fs::exists(tmp / "one" / "authorized_keys"));
  EXPECT_FALSE(fs::exists(tmp / "keys" / "authorized_keys"));
  EXPECT_EQ(ok("environment_overlay_changes", env), Json(2));

  // Put back, it is the recorded folder again and Apply goes through.
  fs::remove(tmp / "two");
  fs::rename(tmp / "two-moved", tmp / "two");
  EXPECT_EQ(ok("environment_overlay_apply", env), "applied changes across 2 folder(s)");
  EXPECT_EQ(read_all(tmp / "two" / "authorized_keys"), "tool's key");
  EXPECT_FALSE(fs::exists(tmp / "keys" / "authorized_keys"));
}

// Freeze and thaw against a recording systemctl on PATH: the exact argv of
// each call, scripted exit codes and error output, and the texts.
struct LifecycleFreezeThaw : LifecycleCommands {
  fs::path bin, log;
  std::optional<testing::ScopedEnv> path;
  void SetUp() override {
    LifecycleCommands::SetUp();
    bin = tmp / "bin";
    log = tmp / "systemctl.log";
    fs::create_directories(bin);
    path.emplace("PATH", bin.native() + ":/usr/bin:/bin");
  }
  // The stand-in records its arguments, one call a line, then runs body.
  void systemctl(const std::string& body) {
    std::ofstream(bin / "systemctl") << "#!/bin/sh\necho \"$*\" >> '" << log.native() << "'\n" << body << "\n";
    ::chmod((bin / "systemctl").c_str(), 0755);
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(read_all(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::error_code ec;
    fs::remove(log, ec);
    return out;
  }
  std::string unit_of(const util::Uuid& session) { return *registry->find_session(session)->info.scope_unit; }
};

TEST_F(LifecycleFreezeThaw, NothingToFreezeWithoutScopedSessions) {
  systemctl("exit 0");
  const util::Uuid env = environment({tmp.path()});
  EXPECT_EQ(err("environment_freeze", env), "No running sessions in this environment to freeze.");
  add_session(env, "unscoped");  // launched where systemd-run was missing
  add_session(util::Uuid::new_v4(), "elsewhere", environment::WriteMode::direct, std::chrono::milliseconds(0),
              [] {}, "holvik-elsewhere.scope");
  EXPECT_EQ(err("environment_freeze", env), "No running sessions in this environment to freeze.");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(store->get(env)->frozen);
  EXPECT_EQ(changed_events(), 0u);
  // Thaw of an environment that is not frozen: nothing to do, and fine.
  EXPECT_EQ(ok("environment_thaw", env)["frozen"], false);
  EXPECT_EQ(changed_events(), 1u);
  end_all();
}

TEST_F(LifecycleFreezeThaw, EveryScopeFailingLeavesTheFlagAndSaysHowMany) {
  systemctl("echo 'Failed to freeze unit: Unit not loaded.' >&2; exit 1");
  const util::Uuid env = environment({tmp.path()});
  const auto none = environment::WriteMode::direct;
  util::Uuid a = add_session(env, "a", none, std::chrono::milliseconds(0), [] {}, "holvik-a.scope");
  util::Uuid b = add_session(env, "b", none, std::chrono::milliseconds(0), [] {}, "holvik-b.scope");
  EXPECT_EQ(err("environment_freeze", env),
            "Failed to freeze any of the 2 session(s) in this environment — see launcher logs.");
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user freeze " + unit_of(a), "--user freeze " + unit_of(b)}));
  EXPECT_FALSE(store->get(env)->frozen);
  EXPECT_EQ(changed_events(), 0u);

  // One freezes, one fails: frozen (the page offers Resume).
  systemctl("case \"$3\" in holvik-b.scope) echo busy >&2; exit 1;; esac; exit 0");
  EXPECT_EQ(ok("environment_freeze", env)["frozen"], true);
  EXPECT_EQ(changed_events(), 1u);
  // A thaw that fails for one keeps the flag and says so; one that works
  // clears it.
  EXPECT_EQ(err("environment_thaw", env),
            "Failed to thaw 1 of the 2 session(s) in this environment — see launcher logs; it stays suspended.");
  EXPECT_TRUE(store->get(env)->frozen);
  EXPECT_EQ(changed_events(), 1u);
  calls();
  systemctl("exit 0");
  EXPECT_EQ(ok("environment_thaw", env)["frozen"], false);
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user thaw " + unit_of(a), "--user thaw " + unit_of(b)}));
  EXPECT_EQ(changed_events(), 2u);
  end_all();
}

// systemctl runs on the blocking pool: the call is answered later, the
// dispatcher (the window's thread) returns at once.
TEST_F(LifecycleFreezeThaw, TheWindowIsNotHeldWhileSystemctlRuns) {
  systemctl("sleep 3; exit 0");
  const util::Uuid env = environment({tmp.path()});
  add_session(env, "a", environment::WriteMode::direct, std::chrono::milliseconds(0), [] {}, "holvik-a.scope");
  auto responder = std::make_shared<testing::RecordingResponder>();
  shell::Invocation inv{"environment_freeze", Json{{"environmentId", env.hyphenated()}}, false, app, responder};
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(invoke_handler(inv));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(responder->settled());
  ASSERT_TRUE(responder->wait(std::chrono::seconds(20)));
  EXPECT_TRUE(responder->ok()) << responder->value().dump();
  end_all();
}

}  // namespace
}  // namespace holvik::commands
