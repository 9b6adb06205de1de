#pragma once
// Bodies of the sandbox probe commands.
#include <asio/awaitable.hpp>

#include "commands/call.hpp"

namespace holvik::commands {

asio::awaitable<Json> sandbox_probe(Call&);
asio::awaitable<Json> sandbox_probe_detail(Call&);
asio::awaitable<Json> sandbox_supports_overlay(Call&);
// {"supported": bool, "reason": why not (only when not)}.
asio::awaitable<Json> sandbox_overlay_support(Call&);

}  // namespace holvik::commands
