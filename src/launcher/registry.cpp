/*
 * Keeps the running sessions in one lock-guarded state, together with launches under way, stopped
 * sessions still ending and holds on mirror directories. A launch claims its pair, then add lists
 * the session and frees the claim; stop moves it to the ending ones and signals its watcher, whose
 * retire call clears that entry. Waiting coroutines queue a sender under the lock, wake when it is
 * dropped and check the state again. Stopping sidecars and running systemctl happen with the lock
 * released.
 */
#include "launcher/registry.hpp"

#include <algorithm>

#include "launcher/scope.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace holvik::launcher {

namespace {

// Removes element i; the last element takes its place.
template <class T>
T swap_remove(std::vector<T>& v, size_t i) {
  T out = std::move(v[i]);
  // Skipped for the last element, which would be assigned to itself. Order is not kept: removing b
  // from a, b, c, d leaves a, d, c.
  if (i + 1 != v.size()) v[i] = std::move(v.back());
  v.pop_back();
  return out;
}

}  // namespace

InstanceClaim::~InstanceClaim() {
  // Null after a move or once add has released the claim, so a claim is released here at most
  // once.
  if (!registry_) return;
  auto lock = registry_->state_.lock();
  LaunchRegistry::release(*lock, token_);
}

MirrorHold::~MirrorHold() {
  if (!registry_) return;
  auto lock = registry_->state_.lock();
  auto& holds = lock->mirror_holds;
  for (size_t i = 0; i < holds.size(); ++i)
    if (holds[i].first == environment_id_) {
      int& n = holds[i].second;
      // An exclusive hold goes from -1 to 0, one of three launches from 3 to 2. An entry at 0 must
      // go, since hold_mirror_for_review refuses on finding an entry at all. The removal
      // invalidates n and the loop's bounds, hence the return.
      n = n < 0 ? 0 : n - 1;
      if (n == 0) swap_remove(holds, i);
      return;
    }
}

// The caller must hold the lock. An unknown token changes nothing.
void LaunchRegistry::release(State& s, uint64_t token) {
  for (size_t i = 0; i < s.pending.size(); ++i)
    if (s.pending[i].token == token) {
      swap_remove(s.pending, i);  // its waiters' senders go with it
      return;
    }
}

// The records are copied under the lock; what they say about their
// workspaces was found by each session's watch, so no listing reads a folder.
std::vector<LaunchSessionView> LaunchRegistry::list() const {
  std::vector<LaunchSessionView> out;
  {
    auto lock = state_.lock();
    for (const auto& s : lock->sessions) out.push_back(snapshot_of(*s));
  }
  return out;
}

SharedWebHandOff LaunchRegistry::web_hand_off(const util::Uuid& id) const {
  auto lock = state_.lock();
  for (const auto& s : lock->sessions)
    if (s->info.id == id) return s->web;
  return nullptr;
}

std::optional<LaunchSessionView> LaunchRegistry::find_session(const util::Uuid& id) const {
  std::optional<LaunchSessionView> found;
  {
    auto lock = state_.lock();
    for (const auto& s : lock->sessions)
      if (s->info.id == id) {
        found = snapshot_of(*s);
        break;
      }
  }
  return found;
}

std::vector<LaunchSessionView> LaunchRegistry::sessions_in_project(const util::Uuid& environment_id) const {
  std::vector<LaunchSessionView> out;
  {
    auto lock = state_.lock();
    for (const auto& s : lock->sessions)
      if (s->info.environment_id && *s->info.environment_id == environment_id) out.push_back(snapshot_of(*s));
  }
  return out;
}

size_t LaunchRegistry::count() const { return state_.lock()->sessions.size(); }

// Unlike stop, this leaves no entry among the ending sessions, so wait_until_ended does not wait
// for a session taken this way.
std::unique_ptr<LaunchSession> LaunchRegistry::take(const util::Uuid& id) {
  auto lock = state_.lock();
  auto& v = lock->sessions;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i]->info.id == id) return swap_remove(v, i);
  return nullptr;
}

util::Result<void, LauncherError> LaunchRegistry::stop(const util::Uuid& id) {
  std::unique_ptr<LaunchSession> session;
  {
    // Out of the list and into the ending ones in one step, so its watcher
    // cannot retire it in between and leave it ending for ever.
    auto lock = state_.lock();
    auto& v = lock->sessions;
    for (size_t i = 0; i < v.size() && !session; ++i)
      if (v[i]->info.id == id) session = swap_remove(v, i);
    if (session && session->stop_tx.lock()->has_value())  // a watcher will retire it
      lock->ending.push_back({id, session->info.environment_id, session->info.launched_write_mode});
  }
  if (!session) return util::Err{LauncherError::state(util::format("no session {}", id.hyphenated()))};
  stop_session_sidecars(*session);
  std::optional<StopSender> stop;
  {
    auto lock = session->stop_tx.lock();
    // Taking the sender out under its lock lets just one caller send; the signal itself goes out
    // after that lock is released.
    stop = std::exchange(*lock, std::nullopt);
  }
  if (stop) stop->send();
  return {};
}

std::vector<std::string> LaunchRegistry::stop_all_in_project(const util::Uuid& environment_id) {
  std::vector<std::string> ids;
  // Works on a snapshot, so stop can take the lock for each session. One that ended meanwhile
  // gives an error that is ignored, and its profile id is still returned.
  for (const auto& view : sessions_in_project(environment_id)) {
    if (std::find(ids.begin(), ids.end(), view.info.profile_id) == ids.end()) ids.push_back(view.info.profile_id);
    (void)stop(view.info.id);
  }
  return ids;
}

// Answers null when stop has already taken the session out; the call then just clears the ending
// entry.
std::unique_ptr<LaunchSession> LaunchRegistry::retire(const util::Uuid& id) {
  std::unique_ptr<LaunchSession> session;
  std::vector<StopSender> wake;
  {
    auto lock = state_.lock();
    auto& v = lock->sessions;
    for (size_t i = 0; i < v.size() && !session; ++i)
      if (v[i]->info.id == id) session = swap_remove(v, i);
    auto& e = lock->ending;
    for (size_t i = 0; i < e.size(); ++i)
      if (e[i].id == id) {
        swap_remove(e, i);
        // The queue is not split by environment, so the whole of it wakes and each waiter checks
        // its own environment again.
        wake.swap(lock->end_waiters);
        break;
      }
  }
  return session;  // the waiters wake as `wake` goes, outside the lock
}

asio::awaitable<bool> LaunchRegistry::wait_until_ended(util::Uuid environment_id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    StopReceiver woken;
    {
      auto lock = state_.lock();
      bool any = std::any_of(lock->ending.begin(), lock->ending.end(),
                             [&](const Ending& e) { return e.environment_id == environment_id; });
      if (!any) co_return true;
      // Queued under the same lock as the check, so a retire cannot slip in between and leave this
      // waiter asleep.
      auto [sender, receiver] = make_stop_signal();
      lock->end_waiters.push_back(std::move(sender));
      woken = std::move(receiver);
    }
    auto now = std::chrono::steady_clock::now();
    // A limit of 0 checks once and answers false if a session is still ending.
    if (now >= deadline) co_return false;
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!co_await wait_readable(woken.fd.get(), rest)) {
      // One last look: the last one may have ended just now.
      auto lock = state_.lock();
      co_return std::none_of(lock->ending.begin(), lock->ending.end(),
                             [&](const Ending& e) { return e.environment_id == environment_id; });
    }
  }
}

std::optional<MirrorHold> LaunchRegistry::hold_mirror_for_launch(const util::Uuid& environment_id) {
  auto lock = state_.lock();
  for (auto& [id, n] : lock->mirror_holds)
    if (id == environment_id) {
      if (n < 0) return std::nullopt;
      ++n;
      return MirrorHold(this, environment_id);
    }
  lock->mirror_holds.emplace_back(environment_id, 1);
  // The hold is moved into the optional while the lock is held. The temporary is left with a null
  // registry_, so its destructor does not take the lock again.
  return MirrorHold(this, environment_id);
}

util::Result<MirrorHold, LaunchRegistry::MirrorBusy> LaunchRegistry::hold_mirror_for_review(
    const util::Uuid& environment_id) {
  constexpr auto overlay = environment::WriteMode::overlay;
  // The checks and the new -1 entry share one lock, so no launch can take a hold in between. A
  // stopped overlay session still blocks through its ending entry until retire clears it.
  auto lock = state_.lock();
  for (const auto& [id, n] : lock->mirror_holds)
    if (id == environment_id) return util::Err{n < 0 ? MirrorBusy::Review : MirrorBusy::Sessions};
  for (const auto& s : lock->sessions)
    if (s->info.environment_id == environment_id && s->info.launched_write_mode == overlay)
      return util::Err{MirrorBusy::Sessions};
  for (const auto& e : lock->ending)
    if (e.environment_id == environment_id && e.launched_write_mode == overlay) return util::Err{MirrorBusy::Sessions};
  lock->mirror_holds.emplace_back(environment_id, -1);
  return MirrorHold(this, environment_id);
}

ScopeCounts LaunchRegistry::scope_verb_all(const util::Uuid& environment_id, const char* verb) {
  std::vector<std::string> units;
  {
    auto lock = state_.lock();
    for (const auto& s : lock->sessions)
      if (s->info.environment_id && *s->info.environment_id == environment_id && s->info.scope_unit)
        units.push_back(*s->info.scope_unit);
  }
  ScopeCounts counts;
  for (const auto& unit : units) {
    if (auto failure = scope_verb(verb, unit)) {
      util::log::warn("holvik_desktop_lib::launcher", "{} {} failed: {}", verb, unit, *failure);
      ++counts.failed;
    } else {
      ++counts.succeeded;
    }
  }
  return counts;
}

ScopeCounts LaunchRegistry::freeze_environment(const util::Uuid& environment_id) {
  return scope_verb_all(environment_id, "freeze");
}

ScopeCounts LaunchRegistry::thaw_environment(const util::Uuid& environment_id) {
  return scope_verb_all(environment_id, "thaw");
}

asio::awaitable<std::variant<util::Uuid, InstanceClaim>> LaunchRegistry::claim_instance(
    std::string profile_id, std::filesystem::path workspace) {
  for (;;) {
    std::optional<async::Signal::Receiver> wait;
    {
      auto lock = state_.lock();
      // A listed session answers at once. A stopped one that is still ending is not matched, so
      // waiting for it is up to the caller.
      for (const auto& s : lock->sessions)
        if (s->info.profile_id == profile_id && util::same_path(s->info.workspace, workspace))
          co_return std::variant<util::Uuid, InstanceClaim>(s->info.id);
      for (auto& p : lock->pending)
        if (p.profile_id == profile_id && util::same_path(p.workspace, workspace)) {
          auto [sender, receiver] = async::Signal::make();
          p.waiters.push_back(std::move(sender));
          wait.emplace(std::move(receiver));
          break;
        }
      // No session or launch of the pair was found. If several waiters wake together, the first to
      // get the lock can claim here and the others queue on its new entry.
      if (!wait) {
        uint64_t token = lock->next_token++;
        lock->pending.push_back({token, profile_id, workspace, {}});
        co_return std::variant<util::Uuid, InstanceClaim>(InstanceClaim(this, token));
      }
    }
    // The other launch registered its session or failed: look again.
    (void)co_await wait->receive();
  }
}

LaunchSessionView LaunchRegistry::add(std::unique_ptr<LaunchSession> session, InstanceClaim claim) {
  LaunchSessionView view = snapshot_of(*session);
  auto lock = state_.lock();
  lock->sessions.push_back(std::move(session));
  // Listing and release share one lock, so a woken waiter finds the session instead of launching
  // again. Clearing registry_ leaves the claim's destructor nothing to do; a default claim skips
  // this part.
  if (claim.registry_ == this) {
    release(*lock, claim.token_);
    claim.registry_ = nullptr;
  }
  return view;
}

}  // namespace holvik::launcher
