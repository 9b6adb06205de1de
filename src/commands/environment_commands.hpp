#pragma once
// Bodies of the environment commands.
#include <asio/awaitable.hpp>

#include "commands/call.hpp"

namespace holvik::commands {}  // namespace holvik::commands
