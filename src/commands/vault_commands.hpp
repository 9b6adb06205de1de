#pragma once
// Bodies of the vault commands: the backend and its status line (read from
// the state chosen at start-up, never from the service), the key list, put
// and delete, whether the keyring is locked and its unlock, and the import of credentials found in shell start-up files.
#include <asio/awaitable.hpp>

#include "commands/call.hpp"

namespace holvik::commands {

Json vault_backend(Call&);
Json vault_probe(Call&);
asio::awaitable<Json> vault_list(Call&);
asio::awaitable<Json> vault_put(Call&);
asio::awaitable<Json> vault_delete(Call&);
asio::awaitable<Json> vault_status(Call&);
asio::awaitable<Json> vault_unlock(Call&);
asio::awaitable<Json> credentials_import(Call&);

}  // namespace holvik::commands
