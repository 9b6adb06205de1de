/*
 * Looks up a credential's values through discovery, stores the first in the vault and reports the
 * outcome in a form to_json can serialise. find_credential_values keeps discovery's order, which
 * decides the value import_found takes. A failed store becomes a Failed status with its text, not
 * an error return.
 */
#include "vault/import.hpp"

#include "discovery/credentials.hpp"

#include "profile/profile.hpp"

namespace holvik::vault {

Json to_json(const ImportResult& r) {
  Json status = Json::object();
  switch (r.status.kind) {
    case ImportStatus::Kind::Imported: status["kind"] = "imported"; break;
    case ImportStatus::Kind::NotFound: status["kind"] = "not_found"; break;
    case ImportStatus::Kind::Failed:
      status["kind"] = "failed";
      status["detail"] = r.status.detail;
      break;
  }
  Json out = Json::object();
  out["name"] = r.name;
  out["status"] = std::move(status);
  if (r.source_path) out["source_path"] = *r.source_path;
  return out;
}

std::vector<FoundValue> find_credential_values(std::string_view name, const std::vector<profile::Profile>& profiles) {
  std::vector<FoundValue> found;
  for (auto& [location, value] : discovery::extract_credential_values(name, profiles))
    found.emplace_back(location.path, std::move(value));
  return found;
}

asio::awaitable<ImportResult> import_found(const Vault& vault, std::string name, std::vector<FoundValue> found) {
  if (found.empty()) co_return ImportResult{std::move(name), {ImportStatus::Kind::NotFound, {}}, std::nullopt};
  // These references point into the coroutine's own parameter, so they stay valid across the
  // co_await.
  auto& [source, value] = found.front();
  // name is not moved here because the result still needs it.
  auto put_op = vault.put(name, std::move(value));
  auto stored = co_await std::move(put_op);
  ImportStatus status{ImportStatus::Kind::Imported, {}};
  if (!stored.ok()) status = {ImportStatus::Kind::Failed, error_text(stored.error())};
  // The source path is reported for a failed store as well.
  co_return ImportResult{std::move(name), std::move(status), std::move(source)};
}

}  // namespace holvik::vault
