#pragma once
// The interface of a vault backend: operations on named secrets, each a
// task the caller awaits. Keys and values are taken by value so that a task
// never outlives the text it works on.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "vault/vault_error.hpp"

namespace holvik::vault {

template <class T>
using VaultResult = util::Result<T, VaultError>;

// Whether the keys can be seen at all. A locked collection read from disk
// shows its items' attributes only hashed: such an item of ours is counted,
// not named, so that a locked keyring never reads as an empty vault.
struct LockState {
  bool locked = false;     // the collection new keys go to ("default") is locked
  std::string collection;  // its label ("Login"); empty when there is none
  size_t hidden_keys = 0;  // items of ours whose key cannot be read until unlocked
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Absent when no item holds the key; a locked item is unlocked first.
  virtual asio::awaitable<VaultResult<std::optional<std::string>>> get(std::string key) const = 0;
  // Creates the key's item or replaces its value.
  virtual asio::awaitable<VaultResult<void>> put(std::string key, std::string value) const = 0;
  // Every key once, in ascending byte order.
  virtual asio::awaitable<VaultResult<std::vector<std::string>>> list() const = 0;
  // Removes every item of the key; NotFound when there is none.
  virtual asio::awaitable<VaultResult<void>> remove(std::string key) const = 0;
  // Reads attributes and properties only: no unlock, no prompt.
  virtual asio::awaitable<VaultResult<LockState>> lock_state() const = 0;
  // Unlocks the default collection, through the desktop's prompt when the
  // service asks for one; a dismissed prompt is a failure.
  virtual asio::awaitable<VaultResult<void>> unlock() const = 0;
};

}  // namespace holvik::vault
