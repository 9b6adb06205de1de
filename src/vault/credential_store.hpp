#pragma once
// The interface of a vault backend: four operations on named secrets, each a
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
};

}  // namespace holvik::vault
