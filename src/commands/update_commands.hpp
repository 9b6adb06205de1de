#pragma once
// Bodies of the update commands and of link opening.
#include <asio/awaitable.hpp>

#include "commands/call.hpp"

namespace holvik::commands {

asio::awaitable<Json> updater_check(Call&);
// Never answers on success: the application restarts.
asio::awaitable<Json> updater_install(Call&);
Json open_url(Call&);

}  // namespace holvik::commands
