#pragma once
// Bodies of the profile commands.
#include <asio/awaitable.hpp>

#include "commands/call.hpp"

namespace holvik::commands {}  // namespace holvik::commands
