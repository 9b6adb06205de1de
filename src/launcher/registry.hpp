#pragma once
// The program's one list of running sessions. A session enters at the end
// of a successful launch and leaves exactly once, through take(): by a stop
// request or by its watcher after the tool exited. Nothing is persisted.
//
// A launch of a single-instance profile holds a claim on its (profile,
// workspace) pair from its duplicate check until its session is registered
// or the launch fails: a second launch of the pair meanwhile waits for the
// first and then answers with the first's session, so two concurrent clicks
// start one tool.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "launcher/errors.hpp"
#include "launcher/session.hpp"
#include "async/channel.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"
#include "util/uuid.hpp"

namespace holvik::launcher {

class LaunchRegistry;

// A hold on an environment's mirror directories: shared by the overlay
// launches under way, exclusive for an apply or discard. Released when
// dropped.
class MirrorHold {
 public:
  MirrorHold() = default;
  MirrorHold(MirrorHold&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), environment_id_(other.environment_id_) {}
  MirrorHold& operator=(MirrorHold&& other) noexcept {
    std::swap(registry_, other.registry_);
    std::swap(environment_id_, other.environment_id_);
    return *this;
  }
  ~MirrorHold();

 private:
  friend class LaunchRegistry;
  MirrorHold(LaunchRegistry* registry, util::Uuid environment_id) : registry_(registry), environment_id_(environment_id) {}
  LaunchRegistry* registry_ = nullptr;
  util::Uuid environment_id_;
};

// What freezing or thawing an environment's scopes came to.
struct ScopeCounts {
  size_t succeeded = 0;  // scopes frozen (thawed)
  size_t failed = 0;     // scopes whose systemctl call failed (logged)
};

// Held by a single-instance launch while it runs; releasing it (dropping)
// wakes the launches waiting for the same pair.
class InstanceClaim {
 public:
  InstanceClaim() = default;
  InstanceClaim(InstanceClaim&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), token_(other.token_) {}
  InstanceClaim& operator=(InstanceClaim&& other) noexcept {
    std::swap(registry_, other.registry_);
    std::swap(token_, other.token_);
    return *this;
  }
  ~InstanceClaim();

 private:
  friend class LaunchRegistry;
  InstanceClaim(LaunchRegistry* registry, uint64_t token) : registry_(registry), token_(token) {}
  LaunchRegistry* registry_ = nullptr;
  uint64_t token_ = 0;
};

// The registry also remembers each stopped session until its watcher has
// seen the tool and its sandbox end: a stop only asks, and whatever must not
// overlap a dying sandbox (destroying its mirror, applying its overlay,
// launching its single-instance tool again) waits for that.
class LaunchRegistry {
 public:
  std::vector<LaunchSessionView> list() const;
  std::optional<LaunchSessionView> find_session(const util::Uuid& id) const;
  std::vector<LaunchSessionView> sessions_in_project(const util::Uuid& environment_id) const;
  // The web page hand-off of a listed session, or none.
  SharedWebHandOff web_hand_off(const util::Uuid& id) const;
  // The number of sessions listed; copies nothing.
  size_t count() const;
  // Removes the session (the last one takes its place) and hands it over.
  std::unique_ptr<LaunchSession> take(const util::Uuid& id);

  // Takes the session out, stops its sidecars and signals its watcher,
  // which ends the tool. Does not wait for the tool: the session is kept as
  // ending until its watcher retires it.
  util::Result<void, LauncherError> stop(const util::Uuid& id);
  // The distinct profile ids of the environment's sessions, first-seen
  // order; every one of those sessions is stopped.
  std::vector<std::string> stop_all_in_project(const util::Uuid& environment_id);
  // For the session's watcher once the tool and its sandbox have ended:
  // takes the session out if it is still listed (a natural end), forgets
  // it as ending and wakes those waiting for it.
  std::unique_ptr<LaunchSession> retire(const util::Uuid& id);
  // Until no stopped session of the environment is still ending, or the
  // limit passes (then false).
  asio::awaitable<bool> wait_until_ended(util::Uuid environment_id, std::chrono::milliseconds limit);
  // An overlay launch holds the mirror until its session is registered or
  // it failed; none while an apply or discard of the environment runs.
  std::optional<MirrorHold> hold_mirror_for_launch(const util::Uuid& environment_id);
  enum class MirrorBusy { Sessions, Review };
  // An apply or discard holds it alone: refused while an overlay session
  // of the environment runs or is ending or being launched (Sessions), or
  // another apply or discard runs (Review).
  util::Result<MirrorHold, MirrorBusy> hold_mirror_for_review(const util::Uuid& environment_id);

  // `systemctl --user freeze` (thaw) of the scope of every session of the
  // environment that has one, in registry order, one after another.
  // Sessions without a scope are not counted; (0, 0) when there is none.
  // Blocking: each call may take up to 10 s (no lock is held meanwhile), so
  // call it from the blocking pool. Never fails; one failure does not stop
  // the others.
  ScopeCounts freeze_environment(const util::Uuid& environment_id);
  ScopeCounts thaw_environment(const util::Uuid& environment_id);

  // For a single-instance launch: the running session of the pair, or a
  // claim once no other launch of the pair is under way.
  asio::awaitable<std::variant<util::Uuid, InstanceClaim>> claim_instance(std::string profile_id,
                                                                          std::filesystem::path workspace);
  // Appends the session and releases the claim in one step; answers its view.
  LaunchSessionView add(std::unique_ptr<LaunchSession> session, InstanceClaim claim = {});

 private:
  friend class InstanceClaim;
  friend class MirrorHold;
  struct Pending {
    uint64_t token;
    std::string profile_id;
    std::filesystem::path workspace;
    std::vector<async::Signal::Sender> waiters;  // dropped to wake them
  };
  struct Ending {
    util::Uuid id;
    std::optional<util::Uuid> environment_id;
    environment::WriteMode launched_write_mode = environment::WriteMode::direct;
  };
  struct State {
    std::vector<std::unique_ptr<LaunchSession>> sessions;
    std::vector<Pending> pending;
    std::vector<Ending> ending;
    std::vector<StopSender> end_waiters;  // dropped (which wakes them) when one ends
    // Per environment: the number of overlay launches under way, or -1
    // while an apply or discard runs. Entries at 0 are removed.
    std::vector<std::pair<util::Uuid, int>> mirror_holds;
    uint64_t next_token = 1;
  };
  static void release(State& s, uint64_t token);
  ScopeCounts scope_verb_all(const util::Uuid& environment_id, const char* verb);

  mutable util::Guarded<State> state_{"registry lock poisoned"};
};

}  // namespace holvik::launcher
