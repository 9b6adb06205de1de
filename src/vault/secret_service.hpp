#pragma once
// The vault's store in the desktop's Secret Service (GNOME Keyring, KWallet,
// ...), reached through libsecret on the session bus.
//
// What it defends: secrets travel only inside a Diffie-Hellman session
// (libsecret would silently fall back to a plain session; that is refused),
// and the store reads, lists and deletes only items that carry both of its
// attributes, never another program's. A locked item or a dismissed unlock
// prompt is a failure, never an absent key, so a tool is never launched
// without a secret the user believes is stored. No secret value appears in
// an error text.
//
// Every failure except a missing key on delete is VaultError::Backend with
// the failed step's fixed name, ": ", and the cause.
#include <gio/gio.h>

#include <memory>
#include <string>
#include <string_view>

#include "vault/credential_store.hpp"

namespace holvik::vault {

inline constexpr const char* kServiceAttribute = "dev.holvik.desktop.vault";
inline constexpr const char* kSessionAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
inline constexpr const char* kContentType = "text/plain";

// "holvik · {}" with the key: what people see in their keyring tools.
std::string item_label(std::string_view key);

class SecretServiceVault final : public CredentialStore {
 public:
  // Opens the session bus, the Secret Service and one encrypted session.
  // Cancelling `cancel` (may be null) abandons the attempt. The error is
  // "connect: {}" with the cause.
  static asio::awaitable<util::Result<SecretServiceVault, std::string>> connect(GCancellable* cancel = nullptr);

  asio::awaitable<VaultResult<std::optional<std::string>>> get(std::string key) const override;
  asio::awaitable<VaultResult<void>> put(std::string key, std::string value) const override;
  asio::awaitable<VaultResult<std::vector<std::string>>> list() const override;
  asio::awaitable<VaultResult<void>> remove(std::string key) const override;
  asio::awaitable<VaultResult<LockState>> lock_state() const override;
  asio::awaitable<VaultResult<void>> unlock() const override;

  struct Client;

 private:
  explicit SecretServiceVault(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  std::shared_ptr<Client> client_;
};

}  // namespace holvik::vault
