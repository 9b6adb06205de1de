#include "sandbox/probe_shared.hpp"

namespace holvik::sandbox::bubblewrap {

SharedProbe::SharedProbe(std::function<BwrapProbe()> probe, Clock::duration failure_kept)
    : probe_(std::move(probe)), failure_kept_(failure_kept) {}

BwrapProbe SharedProbe::get() {
  std::unique_lock lock(mutex_);
  if (running_) {
    const uint64_t seen = finished_;
    done_.wait(lock, [&] { return finished_ != seen; });
    return *last_;
  }
  if (last_ && (last_->status == BwrapProbe::Status::Ok || Clock::now() - last_at_ < failure_kept_)) return *last_;
  running_ = true;
  lock.unlock();
  // No lock held while bubblewrap runs: askers only wait for the signal. A
  // probe that throws leaves a failure that is not kept.
  std::optional<BwrapProbe> result;
  struct Finish {
    SharedProbe& self;
    std::optional<BwrapProbe>& result;
    ~Finish() {
      std::lock_guard relock(self.mutex_);
      self.running_ = false;
      ++self.finished_;
      self.last_ = result.value_or(BwrapProbe{BwrapProbe::Status::OtherError, {}, "bwrap probe failed", {}});
      self.last_at_ = result ? Clock::now() : Clock::time_point{};
      self.done_.notify_all();
    }
  } finish{*this, result};
  result = probe_();
  return *result;
}

BwrapProbe shared_probe_bwrap() {
  // Two seconds covers the page's start-up; a Refresh after a fix comes later.
  // Never destroyed, like the other objects worker threads use.
  static SharedProbe& probe = *new SharedProbe([] { return probe_bwrap(); }, std::chrono::seconds(2));
  return probe.get();
}

}  // namespace holvik::sandbox::bubblewrap
