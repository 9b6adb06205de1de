// The vault commands. Arguments go to the vault unchanged (an empty key or
// value included); a failure is the VaultError's display text.
#include "commands/vault_commands.hpp"

#include "profile/profile.hpp"
#include "state/app_state.hpp"
#include "vault/import.hpp"
#include "vault/vault.hpp"

namespace holvik::commands {
namespace {

std::shared_ptr<vault::VaultState> vault_state(Call& call) { return call.state<vault::VaultState>("vault"); }

}  // namespace

Json vault_backend(Call& call) { return Json(vault::backend_name(vault_state(call)->backend)); }

Json vault_probe(Call& call) { return Json(vault::probe_line(vault_state(call)->backend)); }

asio::awaitable<Json> vault_list(Call& call) {
  auto state = vault_state(call);
  // Each awaitable is built in a statement of its own (GCC 12 and co_await
  // temporaries, see vault/secret_service.cpp).
  auto op = state->vault->list();
  auto keys = co_await std::move(op);
  co_return Json(unwrap(std::move(keys)));
}

asio::awaitable<Json> vault_put(Call& call) {
  auto state = vault_state(call);
  std::string key = call.text("key");
  std::string value = call.text("value");
  auto op = state->vault->put(std::move(key), std::move(value));
  unwrap(co_await std::move(op));
  co_return Json(nullptr);
}

asio::awaitable<Json> vault_delete(Call& call) {
  auto state = vault_state(call);
  std::string key = call.text("key");
  auto op = state->vault->remove(std::move(key));
  unwrap(co_await std::move(op));
  co_return Json(nullptr);
}

// {"locked", "collection", "hidden_keys"}: a locked keyring is never shown
// as an empty one.
asio::awaitable<Json> vault_status(Call& call) {
  auto state = vault_state(call);
  auto op = state->vault->lock_state();
  vault::LockState lock = unwrap(co_await std::move(op));
  Json out = Json::object();
  out["locked"] = lock.locked;
  out["collection"] = lock.collection;
  out["hidden_keys"] = lock.hidden_keys;
  co_return out;
}

asio::awaitable<Json> vault_unlock(Call& call) {
  auto state = vault_state(call);
  auto op = state->vault->unlock();
  unwrap(co_await std::move(op));
  co_return Json(nullptr);
}

asio::awaitable<Json> credentials_import(Call& call) {
  auto state = vault_state(call);
  auto app = call.state<state::AppState>("appState");
  std::vector<std::string> names = call.texts("names");
  // The profiles are read once; the start-up files again for every name,
  // after the previous name's value was stored. The reads are small local
  // files, done inside the task.
  const std::vector<profile::Profile> profiles = profile::load_all(app->config_dir());
  Json out = Json::array();
  for (std::string& name : names) {
    auto found = vault::find_credential_values(name, profiles);
    auto op = vault::import_found(*state->vault, std::move(name), std::move(found));
    vault::ImportResult result = co_await std::move(op);
    out.push_back(vault::to_json(result));
  }
  co_return out;
}

}  // namespace holvik::commands
