#pragma once
// One budget of descriptors for every proxy and bridge of the process.
//
// What it defends against, and how: one session's tunnels (or two
// sessions') taking every descriptor of the application, so that other
// sessions' connections fail and the application cannot save its own state
// ("Too many open files"), and several sessions together doing the same to
// one more. The process's descriptor limit is split into a reserve that the
// proxies and bridges never touch (state files, the page, launches, the
// local socket, the relays' idle pipes) and the rest, of which each running
// server (a session's proxy, or its browser bridge) may hold at most a
// share: the usable part divided by one more than the number of servers.
// All servers at their shares together leave one share free, so a server
// that starts (or one that held nothing) always finds its floor: no group
// of sessions can spend it. Counted against a share: each connection (its
// socket and the one it will open onward), each socket lingering after a
// refusal, each pipe a relay holds, each name lookup in flight. Past its
// share a server refuses only its own new work. Shares shrink as servers
// start; what a server took under a larger share stays until it is given
// back, and meanwhile that server takes nothing new.
// The figures follow the current limit and the number of servers, read at
// each charge.
#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace holvik::network {

struct BudgetFigures {
  size_t limit = 0;    // the descriptor limit
  size_t reserve = 0;  // kept for the application: an eighth, at least 256
  size_t usable = 0;   // the rest, for all servers together
  size_t share = 0;    // at most this many for one server: usable / (servers + 1)
};
BudgetFigures budget_figures(rlim_t limit, size_t servers);

// Servers (shares) running now.
size_t running_servers();

class DescriptorShare;

// Descriptors charged to a share (and the whole budget) while it is held.
class DescriptorHold {
 public:
  DescriptorHold() = default;
  DescriptorHold(DescriptorHold&& other) noexcept
      : share_(std::move(other.share_)), count_(std::exchange(other.count_, 0)) {}
  DescriptorHold& operator=(DescriptorHold&& other) noexcept {
    release();
    share_ = std::move(other.share_);
    count_ = std::exchange(other.count_, 0);
    return *this;
  }
  ~DescriptorHold() { release(); }

 private:
  friend class DescriptorShare;
  DescriptorHold(std::shared_ptr<DescriptorShare> share, size_t count) : share_(std::move(share)), count_(count) {}
  void release();
  std::shared_ptr<DescriptorShare> share_;
  size_t count_ = 0;
};

// One server's share; it counts as running from make() until the last
// holder lets it go. Thread-safe.
class DescriptorShare : public std::enable_shared_from_this<DescriptorShare> {
 public:
  static std::shared_ptr<DescriptorShare> make();
  ~DescriptorShare();
  DescriptorShare(const DescriptorShare&) = delete;
  DescriptorShare& operator=(const DescriptorShare&) = delete;
  // `count` more, or nothing when that would pass the share or the budget.
  std::optional<DescriptorHold> take(size_t count);
  size_t held() const { return held_.load(); }

 private:
  friend class DescriptorHold;
  DescriptorShare();
  void give_back(size_t count);
  std::atomic<size_t> held_{0};
};

// Descriptors held by every share together.
size_t descriptors_charged();

}  // namespace holvik::network
