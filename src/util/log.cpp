#include "util/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace holvik::util::log {
namespace {
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;
std::atomic<bool> g_enabled{false};
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  g_enabled = static_cast<bool>(g_sink);
}

bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace holvik::util::log
