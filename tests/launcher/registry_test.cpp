// The session registry, the session view's JSON and the launch failures'
// texts and records.
#include "launcher/registry.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/runtime.hpp"

namespace holvik::launcher {
namespace {

using testing::TempDir;

// Builds a session that no registry knows yet, with fixed values so that tests can compare exact
// output. The optional fields it leaves alone, such as baseline_ref, web_url and scope_unit, keep
// their defaults, and so does the write mode. Every call draws a new id, so two sessions with the
// same profile and workspace stay distinct. Callers have to note info.id before they move the
// pointer into a registry.
std::unique_ptr<LaunchSession> session(const std::string& profile, const std::filesystem::path& ws,
                                       std::optional<util::Uuid> env = std::nullopt) {
  SessionInfo info;
  info.id = util::Uuid::new_v4();
  info.profile_id = profile;
  info.profile_name = "Name of " + profile;
  info.workspace = ws;
  info.binary = "/usr/bin/" + profile;
  info.proxy_port = 4711;
  info.started_at_ms = 1700000000123;
  info.argv_preview = {"bwrap", "--", "x"};
  info.environment_id = env;
  return std::make_unique<LaunchSession>(std::move(info));
}

// One session is viewed in several states. The view is made anew from the info before each check,
// so changes to the info or on disk show up in the next one.
TEST(SessionView, KeysInOrderWithAbsentOnesLeftOut) {
  TempDir dir;
  auto s = session("x", dir.path());
  auto bare = view_json(view_of(s->info));
  ASSERT_TRUE(bare.ok());
  std::vector<std::string> keys;
  // Comparing the walked key list checks the order as well as the absence of optional keys;
  // lookups by name would miss a change of order.
  for (auto it = bare->begin(); it != bare->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "profile_id", "profile_name", "workspace_path", "binary_path",
                                            "proxy_port", "started_at_ms", "argv_preview", "skipped_paths",
                                            "is_git_workspace", "launched_write_mode", "injected_vault_keys",
                                            "effective_device_ids"}));
  EXPECT_EQ((*bare)["started_at_ms"], 1700000000123);
  EXPECT_EQ((*bare)["is_git_workspace"], false);
  // The helper never sets a write mode, so this is the default.
  EXPECT_EQ((*bare)["launched_write_mode"], "direct");

  // Four optional fields plus the new .git directory take the key list from 13 to 18:
  // baseline_ref, environment_id, web_url and scope_unit, and then git_created_in_session at the
  // end.
  s->info.baseline_ref = "abc";
  s->info.environment_id = util::Uuid::new_v4();
  s->info.web_url = "http://127.0.0.1:8888/";
  s->info.scope_unit = "holvik-x.scope";
  std::filesystem::create_directory(dir.path() / ".git");  // seen when the view is made
  auto full = view_json(view_of(s->info));
  ASSERT_TRUE(full.ok());
  keys.clear();
  for (auto it = full->begin(); it != full->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "profile_id", "profile_name", "workspace_path", "binary_path",
                                            "proxy_port", "started_at_ms", "argv_preview", "skipped_paths",
                                            "baseline_ref", "is_git_workspace", "environment_id",
                                            "launched_write_mode", "injected_vault_keys", "web_url", "scope_unit",
                                            "effective_device_ids", "git_created_in_session"}));
  EXPECT_EQ((*full)["is_git_workspace"], true);
  // Made after the launch: the host's git would run what its config says.
  EXPECT_EQ((*full)["git_created_in_session"], Json::array({(dir.path() / ".git").native()}));
  // With the same marker recorded at launch, nothing counts as new, and the key is dropped instead
  // of holding an empty array.
  s->info.git_markers_at_launch = {dir.path() / ".git"};
  EXPECT_FALSE(view_json(view_of(s->info))->contains("git_created_in_session"));

  // The byte 0xff never occurs in UTF-8, though a Linux path may contain it. The conversion
  // reports an error here instead of altering the path.
  s->info.workspace = "/tmp/\xff";
  auto bad = view_json(view_of(s->info));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(LaunchResultJson, BothForms) {
  LaunchResult dup;
  dup.status = LaunchResult::Status::Duplicate;
  // The id is given as 32 bare hex digits and comes out in the hyphenated 8-4-4-4-12 form.
  dup.existing_id = util::parse_uuid("0123456789abcdef0123456789abcdef").value();
  // The whole text is compared, which fixes the key order and shows that a duplicate carries no
  // session key.
  EXPECT_EQ(launch_result_json(dup)->dump(),
            R"({"status":"duplicate","existing_id":"01234567-89ab-cdef-0123-456789abcdef"})");
  LaunchResult launched;
  // The status is left unset, so the check below also proves that a default result means
  // "launched". The workspace does not exist, and the view is made regardless.
  launched.session = view_of(session("x", "/nonexistent")->info);
  auto j = launch_result_json(launched);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->begin().key(), "status");
  EXPECT_EQ((*j)["status"], "launched");
  EXPECT_EQ((*j)["session"]["profile_id"], "x");
}

TEST(LauncherErrors, TextsAndRecords) {
  using K = LauncherError::Kind;
  struct Case {
    K kind;
    std::string detail, text;
  };
  // Most kinds wrap the detail in a fixed text of their own; TrustRefused passes it through
  // unchanged.
  std::vector<Case> cases = {
      {K::ProfileNotFound, "p", "profile `p` not found in bundled set"},
      {K::BinaryNotResolved, "p", "could not resolve binary for profile `p` — is the tool installed?"},
      {K::WorkspaceMissing, "/w", "workspace `/w` does not exist"},
      {K::Proxy, "bind error on 127.0.0.1:0: denied", "proxy error: bind error on 127.0.0.1:0: denied"},
      {K::BrowserBridge, "bind browser proxy bridge on 127.0.0.1:0: x",
       "browser proxy bridge error: bind browser proxy bridge on 127.0.0.1:0: x"},
      {K::VaultAccess, "v", "vault error: v"},
      {K::Spawn, "s", "spawn error: s"},
      {K::State, "no session x", "state error: no session x"},
      {K::TrustRefused, "refused as is", "refused as is"},
  };
  for (const auto& c : cases) {
    LauncherError e{c.kind, c.detail, {}};
    EXPECT_EQ(e.text(), c.text);
    // A trust refusal has a record of its own shape, checked after the loop; the other kinds share
    // "other" with the full text as message.
    if (c.kind != K::TrustRefused) {
      EXPECT_EQ(launch_ipc_error(e).dump(), Json({{"kind", "other"}, {"message", c.text}}).dump());
    }
  }
  // The paths are kept in the order given, and the message is the bare detail.
  LauncherError trust{K::TrustRefused, "no", {"/home/u/.ssh", "/etc"}};
  EXPECT_EQ(launch_ipc_error(trust).dump(),
            R"({"kind":"profile_needs_trust_ui","message":"no","offending_paths":["/home/u/.ssh","/etc"]})");
}

TEST(Registry, SwapRemovalStopTwiceAndProjects) {
  LaunchRegistry r;
  util::Uuid env = util::Uuid::new_v4();
  auto a = session("x", "/w", env), b = session("y", "/w", env), c = session("x", "/w2", env), d = session("z", "/w");
  // The ids are copied out first because add takes ownership and leaves these pointers null.
  util::Uuid ia = a->info.id, ib = b->info.id, ic = c->info.id, id = d->info.id;
  // Only the first session gets a stop signal: the sending end goes into the session, the
  // receiving end stays here to play the watcher.
  auto [stop_tx, stop_rx] = make_stop_signal();
  *a->stop_tx.lock() = std::move(stop_tx);
  r.add(std::move(a));
  r.add(std::move(b));
  r.add(std::move(c));
  r.add(std::move(d));
  // Removing the first moves the last into its place.
  auto taken = r.take(ia);
  ASSERT_TRUE(taken);
  auto ids = [&] {
    std::vector<util::Uuid> out;
    for (const auto& v : r.list()) out.push_back(v.info.id);
    return out;
  };
  // The list was a, b, c, d; taking a puts d in its slot, which gives d, b, c.
  EXPECT_EQ(ids(), (std::vector<util::Uuid>{id, ib, ic}));
  // Adding it again appends it, so the list is now d, b, c, a.
  r.add(std::move(taken));

  ASSERT_TRUE(r.stop(ia).ok());
  uint64_t signalled = 0;
  // The read returns the full eight bytes of the counter, so stop did send the signal as well as
  // remove the session.
  EXPECT_EQ(::read(stop_rx.fd.get(), &signalled, sizeof signalled), 8);  // the watcher is woken
  // The first stop already took the session off the list, so a second one finds nothing to stop
  // and says so.
  auto again = r.stop(ia);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "state error: no session " + ia.hyphenated());

  // The fourth session belongs to no environment, so the project calls below must pass over it
  // even though it shares the workspace /w.
  EXPECT_FALSE(r.find_session(id)->info.environment_id);
  EXPECT_EQ(r.sessions_in_project(env).size(), 2u);
  // The result names the profiles in list order: from d, b, c the matching ones are b ("y") and c
  // ("x").
  EXPECT_EQ(r.stop_all_in_project(env), (std::vector<std::string>{"y", "x"}));
  EXPECT_TRUE(r.sessions_in_project(env).empty());
  EXPECT_EQ(ids(), (std::vector<util::Uuid>{id}));
}

// Single instance: while one launch of a pair holds its claim, a second one
// waits, then answers with the first's session (or takes over the claim
// when the first failed).
TEST(Registry, ConcurrentClaimsOfOnePairStartOneSession) {
  // Index 0 of the outcome is the id of a session already running, index 1 a claim that entitles
  // the caller to launch.
  auto r = std::make_shared<LaunchRegistry>();
  using Outcome = std::variant<util::Uuid, InstanceClaim>;
  // The coroutine runs on the runtime's io context, so the test thread can block on the future
  // while a claim is still waiting.
  auto claim = [r](std::string ws) { return asio::co_spawn(util::runtime::io(), r->claim_instance("p", ws), asio::use_future); };

  Outcome first = claim("/w").get();
  ASSERT_EQ(first.index(), 1u);
  std::future<Outcome> second = claim("/w");
  std::future<Outcome> other_workspace = claim("/w2");
  EXPECT_EQ(other_workspace.get().index(), 1u);  // another pair is not held up
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  auto s = session("p", "/w");
  util::Uuid sid = s->info.id;
  // Handing over the claim together with the session ends the claim once there is a session to
  // find. Were the claim released before the session was listed, the waiter could claim the pair
  // and start a second one.
  r->add(std::move(s), std::move(std::get<InstanceClaim>(first)));
  Outcome answered = second.get();
  ASSERT_EQ(answered.index(), 0u);
  EXPECT_EQ(std::get<util::Uuid>(answered), sid);

  // A launch that fails releases its claim; the waiter claims the pair.
  Outcome third = claim("/w3").get();
  std::future<Outcome> fourth = claim("/w3");
  EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Overwriting the variant destroys the claim it held, which is how a failed launch gives the
  // pair up without adding a session.
  third = Outcome{};
  EXPECT_EQ(fourth.get().index(), 1u);
}

// A stopped session stays "ending" until its watcher retires it: waiters
// for the environment resume then, and not before; the wait has a bound.
TEST(Registry, StoppedSessionsEndWhenTheirWatcherRetiresThem) {
  auto r = std::make_shared<LaunchRegistry>();
  util::Uuid env = util::Uuid::new_v4(), other = util::Uuid::new_v4();
  // Registers a session that has a watcher. The receiving end goes back to the caller, which then
  // decides when to retire the session.
  auto watched = [&](const std::string& profile, util::Uuid in) {
    auto s = session(profile, "/w", in);
    auto [tx, rx] = make_stop_signal();
    *s->stop_tx.lock() = std::move(tx);
    util::Uuid id = s->info.id;
    r->add(std::move(s));
    return std::make_pair(id, std::move(rx));
  };
  auto [a, a_rx] = watched("x", env);
  auto [b, b_rx] = watched("y", other);
  r->add(session("unwatched", "/w", env));  // nobody retires it: never ending
  auto wait = [r](util::Uuid e, int ms) {
    return asio::co_spawn(util::runtime::io(), r->wait_until_ended(e, std::chrono::milliseconds(ms)), asio::use_future);
  };
  // A running session does not count as ending, so even a zero bound succeeds.
  EXPECT_TRUE(wait(env, 0).get());  // nothing stopped yet
  EXPECT_EQ(r->stop_all_in_project(env), (std::vector<std::string>{"x", "unwatched"}));
  ASSERT_TRUE(r->stop(b).ok());
  // The stopped "x" has not been retired, so the wait runs out after 100 ms; "unwatched" has no
  // stop signal and holds nobody up.
  EXPECT_FALSE(wait(env, 100).get());  // the bound
  // The long bound makes sure that the result below comes from a retirement and not from the time
  // running out.
  std::future<bool> waiting = wait(env, 10000);
  r->retire(b);  // another environment's end wakes the waiter, which waits on
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // False says that stop had already removed the session from the list; the call still ends its
  // "ending" state and so releases the waiter.
  EXPECT_FALSE(r->retire(a));  // already out of the list
  EXPECT_TRUE(waiting.get());

  // A natural end: the watcher takes the session out itself.
  auto [c, c_rx] = watched("z", env);
  // True says that the session was still listed and that this call removed it.
  EXPECT_TRUE(r->retire(c));
  EXPECT_TRUE(r->sessions_in_project(env).empty());
}

// The mirror: overlay launches share it, an apply or discard holds it alone
// and is refused while an overlay session runs or is still ending.
TEST(Registry, MirrorHolds) {
  LaunchRegistry r;
  util::Uuid env = util::Uuid::new_v4();
  using Busy = LaunchRegistry::MirrorBusy;
  {
    // The holds last as long as these variables, so the end of the block releases both.
    auto launching = r.hold_mirror_for_launch(env);
    auto second = r.hold_mirror_for_launch(env);
    ASSERT_TRUE(launching && second);
    auto review = r.hold_mirror_for_review(env);
    ASSERT_FALSE(review.ok());
    // Launches in progress count as sessions, although none has been added to the registry yet.
    EXPECT_EQ(review.error(), Busy::Sessions);
  }
  {
    auto review = r.hold_mirror_for_review(env);
    ASSERT_TRUE(review.ok());
    EXPECT_FALSE(r.hold_mirror_for_launch(env));
    // The reason differs from the one above, so a caller can tell a running review from running
    // sessions.
    EXPECT_EQ(r.hold_mirror_for_review(env).error(), Busy::Review);
    EXPECT_TRUE(r.hold_mirror_for_launch(util::Uuid::new_v4()));  // another environment
  }
  auto direct = session("d", "/w", env);
  r.add(std::move(direct));
  EXPECT_TRUE(r.hold_mirror_for_review(env).ok());  // a direct session writes no mirror
  auto s = session("o", "/w", env);
  s->info.launched_write_mode = environment::WriteMode::overlay;
  // Without a stop signal the session would be gone right after stop, and the "still ending" state
  // could not be checked.
  auto [tx, rx] = make_stop_signal();
  *s->stop_tx.lock() = std::move(tx);
  util::Uuid id = s->info.id;
  r.add(std::move(s));
  EXPECT_EQ(r.hold_mirror_for_review(env).error(), Busy::Sessions);
  ASSERT_TRUE(r.stop(id).ok());
  EXPECT_EQ(r.hold_mirror_for_review(env).error(), Busy::Sessions);  // still ending
  // Retiring is what frees the mirror; the stop alone did not.
  r.retire(id);
  EXPECT_TRUE(r.hold_mirror_for_review(env).ok());
}

}  // namespace
}  // namespace holvik::launcher
