#include "network/descriptor_budget.hpp"

#include <algorithm>

#include "util/descriptor_limit.hpp"

namespace holvik::network {
namespace {

std::atomic<size_t> g_charged{0};
std::atomic<size_t> g_servers{0};

// Adds count to counter unless that passes cap.
bool charge(std::atomic<size_t>& counter, size_t count, size_t cap) {
  size_t now = counter.load();
  do {
    if (now + count > cap) return false;
  } while (!counter.compare_exchange_weak(now, now + count));
  return true;
}

}  // namespace

BudgetFigures budget_figures(rlim_t limit, size_t servers) {
  BudgetFigures f;
  f.limit = static_cast<size_t>(std::min<rlim_t>(limit, static_cast<rlim_t>(SIZE_MAX / 2)));
  f.reserve = std::min(f.limit, std::max<size_t>(256, f.limit / 8));
  f.usable = f.limit - f.reserve;
  f.share = f.usable / (std::max<size_t>(servers, 1) + 1);
  return f;
}

size_t running_servers() { return g_servers.load(); }

DescriptorShare::DescriptorShare() { g_servers.fetch_add(1); }
DescriptorShare::~DescriptorShare() { g_servers.fetch_sub(1); }

std::shared_ptr<DescriptorShare> DescriptorShare::make() {
  return std::shared_ptr<DescriptorShare>(new DescriptorShare);
}

std::optional<DescriptorHold> DescriptorShare::take(size_t count) {
  const BudgetFigures f = budget_figures(util::descriptor_limit(), running_servers());
  if (!charge(held_, count, f.share)) return std::nullopt;
  if (!charge(g_charged, count, f.usable)) {
    held_.fetch_sub(count);
    return std::nullopt;
  }
  return DescriptorHold(shared_from_this(), count);
}

void DescriptorShare::give_back(size_t count) {
  held_.fetch_sub(count);
  g_charged.fetch_sub(count);
}

void DescriptorHold::release() {
  if (share_ && count_) share_->give_back(count_);
  share_.reset();
  count_ = 0;
}

size_t descriptors_charged() { return g_charged.load(); }

}  // namespace holvik::network
