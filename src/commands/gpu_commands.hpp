#pragma once
// Bodies of the GPU capability rule commands.
#include <asio/awaitable.hpp>

#include "commands/call.hpp"
#include "gpu_cap/gpu_cap.hpp"

namespace holvik::commands {

Json gpu_cap_status(Call&);
// Asynchronous: the password prompt has no time limit, so the wait happens
// off the window's thread while the page's call stays open.
asio::awaitable<Json> gpu_cap_enable(Call&);
asio::awaitable<Json> gpu_cap_disable(Call&);

Json gpu_status_json(const gpu_cap::GpuCapStatus& s);

}  // namespace holvik::commands
