/*
 * Keeps a current answer about a workspace's git entries by walking its folders and letting
 * inotify say when to walk again. State::look does the walk through the Watching host, which sets
 * watches as folders are visited, then stores the result under a mutex for facts(). The read loop
 * sorts events with matters() and asks schedule() for a later look, so a burst ends in one walk.
 * Apart from the stored answer and its counter, the changing state belongs to the watch lane,
 * which is why start, look_again and stop all send their work there.
 */
#include "launcher/workspace_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "async/blocking.hpp"
#include "sandbox/git_controls.hpp"
#include "sandbox/host.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace holvik::launcher {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "holvik_desktop_lib::launcher";

// A burst of changes settles before the look; looks are at least this far
// apart, and four times the last look's length when that is more.
constexpr auto kSettle = std::chrono::milliseconds(50);
constexpr auto kMinGap = std::chrono::milliseconds(200);
// Without inotify the workspace is looked at this often.
constexpr auto kPollGap = std::chrono::seconds(3);

// File content changes are not asked for, only entries coming, going or being renamed. IN_ONLYDIR
// is a flag, not an event: it makes adding a watch fail on anything but a folder.
constexpr uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool git_present(const fs::path& workspace) {
  std::error_code ec;
  // Any kind of entry counts; a link is followed (a dangling one does not).
  bool git = fs::exists(workspace / ".git", ec);
  // An error while checking counts as no git entry instead of throwing.
  return git && !ec;
}

}  // namespace

// Uses the plain host, so unlike State::look it leaves no watches behind.
WorkspaceFacts look_at(const fs::path& workspace, const std::vector<fs::path>& at_launch) {
  return {git_present(workspace), sandbox::git_controls::created_since(workspace, at_launch, sandbox::real_host())};
}

// Pending timer and read handlers hold a shared pointer to this, so it can outlive its
// WorkspaceWatch until stop() ends them.
struct WorkspaceWatch::State : std::enable_shared_from_this<WorkspaceWatch::State> {
  State(fs::path root, std::vector<fs::path> at_launch) : root(std::move(root)), at_launch(std::move(at_launch)) {}

  const fs::path root;
  const std::vector<fs::path> at_launch;

  mutable std::mutex mu;
  WorkspaceFacts facts;  // under mu
  size_t looks = 0;      // under mu

  // The watch lane's alone from here on.
  int fd = -1;  // owned by `events`
  std::optional<asio::posix::stream_descriptor> events;
  asio::steady_timer timer{util::runtime::watch_lane()};
  std::unordered_map<int, fs::path> watched;  // watch descriptor -> folder
  std::unordered_set<int> listed;             // watches the current look went through
  alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
  bool stopped = false;
  bool pending = false;  // a look is scheduled
  bool polling = false;  // inotify failed: looks on a timer
  Clock::time_point next_allowed{};

  void watch(const fs::path& folder) {
    if (fd < 0 || polling) return;
    int wd = ::inotify_add_watch(fd, folder.c_str(), kFolderEvents);
    if (wd >= 0) {
      // Adding a folder that is already watched returns the same descriptor, so repeated looks
      // refresh the entry instead of piling up watches.
      watched[wd] = folder;
      listed.insert(wd);
      return;
    }
    if (errno == ENOSPC || errno == ENOMEM) {
      util::log::warn(kLogTarget, "no inotify watch left for {}: its workspace is looked at every {} s instead",
                      util::lossy_utf8(root.native()), std::chrono::seconds(kPollGap).count());
      // Polling is never switched off again. From then on watch() returns before listing anything,
      // so the next look's sweep drops the watches that remain.
      polling = true;
    }
    // Gone or unreadable: the look finds nothing there either.
  }

  void look() {
    auto began = Clock::now();
    listed.clear();
    WorkspaceFacts now;
    now.is_git_workspace = git_present(root);
    {
      Watching host(*this);
      now.git_created_in_session = sandbox::git_controls::created_since(root, at_launch, host);
    }
    // Folders the look no longer lists are not watched.
    for (auto it = watched.begin(); it != watched.end();) {
      // The removal makes the kernel queue an IN_IGNORED event; matters() then finds no entry left
      // to erase, which is harmless.
      if (!listed.contains(it->first)) {
        (void)::inotify_rm_watch(fd, it->first);
        it = watched.erase(it);
      } else {
        ++it;
      }
    }
    {
      // The lock covers only the store, not the walk, so facts() never waits for the file system.
      std::lock_guard lock(mu);
      facts = std::move(now);
      ++looks;
    }
    auto took = Clock::now() - began;
    // A look of 80 ms blocks the next for 320 ms; one of 10 ms would give 40, so the 200 ms
    // minimum applies.
    next_allowed = Clock::now() + std::max<Clock::duration>(kMinGap, 4 * took);
    if (polling) schedule(kPollGap);
  }

  void schedule(Clock::duration settle) {
    // Requests made while a look is pending are absorbed by it, since it will see their changes
    // too.
    if (stopped || pending) return;
    pending = true;
    // The later time wins: with 150 ms left until next_allowed, a 50 ms settle still waits the
    // full 150.
    timer.expires_at(std::max(Clock::now() + settle, next_allowed));
    timer.async_wait([self = shared_from_this()](std::error_code ec) {
      // Cleared before the look, because look() calls schedule() itself when polling and would
      // otherwise be turned away. The stopped check below catches a handler that was already
      // queued when the timer was cancelled.
      self->pending = false;
      if (ec || self->stopped) return;
      self->look();
    });
  }

  bool matters(const inotify_event& e) {
    // An overflow means that events were lost, so only a new look can tell what changed.
    if (e.mask & IN_Q_OVERFLOW) return true;
    if (e.mask & IN_IGNORED) {
      watched.erase(e.wd);
      return false;
    }
    // A folder of any name matters, since it may hold or have held a git entry. Other entries
    // count only by the two names below.
    if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_ISDIR)) return true;
    if (e.len == 0) return false;
    std::string_view name(e.name);
    return name == ".git" || name == "commondir";
  }

  void read() {
    events->async_read_some(asio::buffer(buffer), [self = shared_from_this()](std::error_code ec, size_t n) {
      if (ec || self->stopped) return;
      bool relevant = false;
      // Records vary in length: the 16-byte header is followed by len bytes of padded name, so len
      // 16 moves at by 32. Every record goes through matters(), even after a relevant one, because
      // it also forgets dead watches.
      for (size_t at = 0; at + sizeof(inotify_event) <= n;) {
        inotify_event e;
        std::memcpy(&e, self->buffer.data() + at, sizeof e);
        // The copy holds the header only; the name lies behind it in the buffer, so matters()
        // needs the record in place.
        const auto* whole = reinterpret_cast<const inotify_event*>(self->buffer.data() + at);
        if (self->matters(*whole)) relevant = true;
        at += sizeof(inotify_event) + e.len;
      }
      if (relevant) self->schedule(kSettle);
      // The next read starts only after the buffer has been gone through, so one buffer is enough.
      self->read();
    });
  }

  void stop() {
    stopped = true;
    timer.cancel();
    if (events) {
      std::error_code ignored;
      events->close(ignored);  // removes every watch
      events.reset();
    }
    // With fd at -1 watch() does nothing, so a look_again after stop still walks and updates the
    // answer but sets no watches.
    fd = -1;
    watched.clear();
  }

  // The real host, with a watch set on each folder before it is listed and
  // on each git folder before its `commondir` is looked for: whatever
  // changes there after the look is reported.
  class Watching final : public sandbox::Host {
   public:
    explicit Watching(State& state) : state_(state), real_(sandbox::real_host()) {}
    std::optional<std::string> env(const char* name) const override { return real_.env(name); }
    uid_t uid() const override { return real_.uid(); }
    bool exists(const fs::path& p) const override {
      if (p.filename() == "commondir") state_.watch(p.parent_path());
      return real_.exists(p);
    }
    bool is_dir(const fs::path& p) const override { return real_.is_dir(p); }
    std::optional<fs::path> canonical(const fs::path& p) const override { return real_.canonical(p); }
    std::optional<std::vector<std::string>> list_dir(const fs::path& dir) const override {
      state_.watch(dir);
      return real_.list_dir(dir);
    }
    void make_dirs(const fs::path& dir) override { real_.make_dirs(dir); }
    void make_private_dirs(const fs::path& dir) override { real_.make_private_dirs(dir); }
    bool write_file(const fs::path& p, std::string_view bytes) override { return real_.write_file(p, bytes); }
    std::optional<std::string> read_head(const fs::path& p, size_t limit) const override {
      return real_.read_head(p, limit);
    }
    std::optional<sandbox::OpenedSource> open_source(const fs::path& p) override { return real_.open_source(p); }
    int landlock_abi() const override { return real_.landlock_abi(); }

   private:
    State& state_;
    sandbox::Host& real_;
  };
};

asio::awaitable<std::shared_ptr<WorkspaceWatch>> WorkspaceWatch::start(fs::path workspace,
                                                                       std::vector<fs::path> at_launch) {
  auto begin = [state = std::make_shared<State>(std::move(workspace), std::move(at_launch))] {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) {
      state->fd = fd;
      state->events.emplace(util::runtime::watch_lane(), fd);
    } else {
      util::log::warn(kLogTarget, "inotify unavailable ({}): the workspace {} is looked at every {} s instead",
                      std::strerror(errno), util::lossy_utf8(state->root.native()),
                      std::chrono::seconds(kPollGap).count());
      state->polling = true;
    }
    // The first look sets the watches before reading begins. Changes during it wait in the
    // kernel's queue and are handled by the first read.
    state->look();
    if (state->events) state->read();
    return std::make_shared<WorkspaceWatch>(state);
  };
  co_return co_await async::on_watch_lane(begin);
}

WorkspaceFacts WorkspaceWatch::facts() const {
  std::lock_guard lock(state_->mu);
  return state_->facts;
}

size_t WorkspaceWatch::looks() const {
  std::lock_guard lock(state_->mu);
  return state_->looks;
}

asio::awaitable<WorkspaceFacts> WorkspaceWatch::look_again() {
  auto again = [state = state_] {
    // Runs at once, ignoring next_allowed, but moves it on, so a scheduled look keeps its distance
    // from this one only if scheduled afterwards.
    state->look();
    std::lock_guard lock(state->mu);
    return state->facts;
  };
  co_return co_await async::on_watch_lane(again);
}

void WorkspaceWatch::stop() {
  // Posted rather than run here, since the caller may be on another thread. The captured pointer
  // keeps the state alive when the destructor is the caller.
  asio::post(util::runtime::watch_lane(), [state = state_] { state->stop(); });
}

WorkspaceWatch::~WorkspaceWatch() { stop(); }

}  // namespace holvik::launcher
