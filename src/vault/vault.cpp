/*
 * Puts one choice of backend behind the vault's operations. pick_vault_with_timeout blocks on
 * Vault::pick, which tries to connect to the Secret Service, and packs the outcome into a
 * VaultState. From then on each operation checks for a store and hands its call over, and
 * error_text turns a failure into readable words. A failed connect and a time-out end alike, in a
 * vault without a store.
 */
#include "vault/vault.hpp"

#include "util/format.hpp"
#include "util/runtime.hpp"

namespace holvik::vault {

std::string error_text(const VaultError& e) {
  switch (e.kind) {
    case VaultError::Kind::Backend: return util::format("vault backend error: {}", e.text);
    case VaultError::Kind::PortableUnavailable: return kPortableUnavailableText;
    case VaultError::Kind::NotFound: return util::format("key not found: {}", e.text);
    case VaultError::Kind::Locked: return util::format("vault locked: {}", e.text);
    case VaultError::Kind::Cancelled: return "user cancelled vault prompt";
  }
  return {};
}

std::string_view backend_name(VaultBackend backend) {
  switch (backend) {
    case VaultBackend::SecretService: return "secret_service";
    case VaultBackend::Keychain: return "keychain";
    case VaultBackend::PortableUnavailable: return "portable_unavailable";
  }
  return "portable_unavailable";
}

std::string_view probe_line(VaultBackend backend) {
  switch (backend) {
    case VaultBackend::SecretService: return "secret-service ✓ (libsecret over D-Bus)";
    case VaultBackend::Keychain: return "Keychain ✓ (Apple Security framework)";
    case VaultBackend::PortableUnavailable:
      return "portable vault not yet implemented — install GNOME Keyring or KWallet";
  }
  return {};
}

// The two halves of the answer agree: the vault has a store exactly when the backend is
// SecretService.
asio::awaitable<std::pair<Vault, VaultBackend>> Vault::pick(GCancellable* cancel) {
  auto connect_op = SecretServiceVault::connect(cancel);
  auto connected = co_await std::move(connect_op);
  // The cause ("connect: ...") is deliberately neither shown nor logged.
  if (!connected.ok()) co_return std::pair<Vault, VaultBackend>{Vault(), VaultBackend::PortableUnavailable};
  co_return std::pair<Vault, VaultBackend>{Vault(std::move(connected).value()), VaultBackend::SecretService};
}

asio::awaitable<VaultResult<std::optional<std::string>>> Vault::get(std::string key) const {
  if (!store) co_return util::Err{VaultError::portable_unavailable()};
  // Awaited by name: see secret_service.cpp on GCC 12 and co_await temporaries.
  auto op = store->get(std::move(key));
  co_return co_await std::move(op);
}

// Key and value come by value because an asio coroutine does not start until it is awaited; a
// reference could dangle by then.
asio::awaitable<VaultResult<void>> Vault::put(std::string key, std::string value) const {
  if (!store) co_return util::Err{VaultError::portable_unavailable()};
  auto op = store->put(std::move(key), std::move(value));
  co_return co_await std::move(op);
}

asio::awaitable<VaultResult<std::vector<std::string>>> Vault::list() const {
  if (!store) co_return util::Err{VaultError::portable_unavailable()};
  auto op = store->list();
  co_return co_await std::move(op);
}

asio::awaitable<VaultResult<void>> Vault::remove(std::string key) const {
  if (!store) co_return util::Err{VaultError::portable_unavailable()};
  auto op = store->remove(std::move(key));
  co_return co_await std::move(op);
}

asio::awaitable<VaultResult<LockState>> Vault::lock_state() const {
  if (!store) co_return util::Err{VaultError::portable_unavailable()};
  auto op = store->lock_state();
  co_return co_await std::move(op);
}

// Const, like the other operations, because VaultState shares the vault as a pointer to const.
asio::awaitable<VaultResult<void>> Vault::unlock() const {
  if (!store) co_return util::Err{VaultError::portable_unavailable()};
  auto op = store->unlock();
  co_return co_await std::move(op);
}

VaultState pick_vault_with_timeout(std::chrono::milliseconds limit) {
  // Shared with the attempt, which may outlive this function after a
  // time-out.
  std::shared_ptr<GCancellable> cancel(g_cancellable_new(), g_object_unref);
  using Picked = std::shared_ptr<std::pair<Vault, VaultBackend>>;
  // The lambda takes the cancellable as a parameter, not a capture: parameters are kept in the
  // coroutine's frame for as long as the attempt runs, whereas captures would die with the
  // temporary lambda.
  auto picked = util::runtime::block_on(
      [](std::shared_ptr<GCancellable> c) -> asio::awaitable<Picked> {
        auto pick_op = Vault::pick(c.get());
        auto picked = co_await std::move(pick_op);
        co_return std::make_shared<std::pair<Vault, VaultBackend>>(std::move(picked));
      }(cancel),
      limit);
  // Too late: abandon the attempt; whatever it still produces is dropped.
  if (!picked || !*picked) {
    g_cancellable_cancel(cancel.get());
    // Even here the pointer is set, so callers need no null check; the vault's operations report
    // the missing store.
    return VaultState{std::make_shared<const Vault>(), VaultBackend::PortableUnavailable};
  }
  // One star opens block_on's answer, the other the shared pointer; both were checked above. The
  // names refer into the pair, so the vault is moved out of it.
  auto& [vault, backend] = **picked;
  return VaultState{std::make_shared<const Vault>(std::move(vault)), backend};
}

}  // namespace holvik::vault
