#include "commands/gpu_commands.hpp"

#include <atomic>

#include "async/blocking.hpp"

namespace holvik::commands {
namespace {

// One change at a time: a second click while the prompt is open would stack
// a second prompt and hold a second blocking thread.
std::atomic<bool> g_change_running{false};

asio::awaitable<Json> change(util::Result<gpu_cap::GpuCapStatus> (*step)(const gpu_cap::Host&)) {
  if (g_change_running.exchange(true))
    throw CallError{Json("another GPU access change is already waiting for authorisation")};
  struct Release {
    ~Release() { g_change_running = false; }
  } release;
  // The pool hands back only default-constructible values: hence the optional.
  auto run = [step, host = gpu_cap::Host::current()] { return std::optional(step(host)); };
  auto op = async::on_blocking_pool(run);
  auto result = co_await std::move(op);
  co_return gpu_status_json(unwrap(std::move(*result)));
}

}  // namespace

Json gpu_status_json(const gpu_cap::GpuCapStatus& s) {
  auto mode = [](const std::optional<uint32_t>& m) { return m ? Json(*m) : Json(nullptr); };
  Json out = Json::object();
  out["nvidia_present"] = s.nvidia_present;
  out["rule_installed"] = s.rule_installed;
  out["cap1_mode"] = mode(s.cap1_mode);
  out["cap2_mode"] = mode(s.cap2_mode);
  out["unprivileged_readable"] = s.unprivileged_readable;
  out["pkexec_available"] = s.pkexec_available;
  return out;
}

Json gpu_cap_status(Call&) { return gpu_status_json(gpu_cap::status(gpu_cap::Host::current())); }

asio::awaitable<Json> gpu_cap_enable(Call&) {
  auto op = change(&gpu_cap::enable);
  co_return co_await std::move(op);
}
asio::awaitable<Json> gpu_cap_disable(Call&) {
  auto op = change(&gpu_cap::disable);
  co_return co_await std::move(op);
}

}  // namespace holvik::commands
