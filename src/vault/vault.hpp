#pragma once
// The vault: named secrets (API keys and the like) that sandboxed tools
// receive as environment variables. The secrets live in the desktop's Secret
// Service; the vault is the facade in front of it. Its backend is chosen once
// at start-up and never changes: when no Secret Service answers in time the
// vault has no store and every operation fails with the portable text.
#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/credential_store.hpp"
#include "vault/secret_service.hpp"

namespace holvik::vault {

enum class VaultBackend : uint8_t { SecretService, Keychain, PortableUnavailable };

// "secret_service", "keychain" or "portable_unavailable".
std::string_view backend_name(VaultBackend backend);
// The status line of vault_probe; it makes no call to the service.
std::string_view probe_line(VaultBackend backend);

class Vault {
 public:
  Vault() = default;  // without a store
  explicit Vault(SecretServiceVault store) : store(std::move(store)) {}

  // Connects to the Secret Service; never fails: without one the answer is
  // the vault without a store. Cancelling `cancel` (may be null) abandons
  // the attempt the same way.
  static asio::awaitable<std::pair<Vault, VaultBackend>> pick(GCancellable* cancel = nullptr);

  // Each fails with PortableUnavailable at once, without D-Bus traffic, when
  // there is no store; otherwise the store's answer passes through unchanged.
  asio::awaitable<VaultResult<std::optional<std::string>>> get(std::string key) const;
  asio::awaitable<VaultResult<void>> put(std::string key, std::string value) const;
  asio::awaitable<VaultResult<std::vector<std::string>>> list() const;
  asio::awaitable<VaultResult<void>> remove(std::string key) const;
  asio::awaitable<VaultResult<LockState>> lock_state() const;
  asio::awaitable<VaultResult<void>> unlock() const;

  std::optional<SecretServiceVault> store;
};

// The shared state commands take as `vault`; written once at start-up.
struct VaultState {
  std::shared_ptr<const Vault> vault;
  VaultBackend backend = VaultBackend::PortableUnavailable;
};

inline constexpr std::chrono::milliseconds kPickLimit{3000};

// Blocks the calling (non-worker) thread on the run time until Vault::pick
// finishes or `limit` passes; on time-out the attempt is cancelled and the
// vault without a store is used.
VaultState pick_vault_with_timeout(std::chrono::milliseconds limit = kPickLimit);

}  // namespace holvik::vault
