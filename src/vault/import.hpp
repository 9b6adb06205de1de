#pragma once
// Credential import: moves a credential value found in the user's shell
// start-up files into the vault under the credential's own name, so that a
// launch can later inject it. Nothing is removed from the file it came from.
#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "vault/vault.hpp"

namespace holvik::profile {
struct Profile;
}

namespace holvik::vault {

struct ImportStatus {
  enum class Kind { Imported, NotFound, Failed };
  Kind kind = Kind::NotFound;
  std::string detail;  // Failed: the VaultError's display text
  bool operator==(const ImportStatus&) const = default;
};

struct ImportResult {
  std::string name;
  ImportStatus status;
  std::optional<std::string> source_path;  // as discovery names it, "~/..."
  bool operator==(const ImportResult&) const = default;
};

// {"name", "status": {"kind"[, "detail"]}[, "source_path"]}, in this order.
Json to_json(const ImportResult& r);

// One found value: the text of the file it came from, and the value.
using FoundValue = std::pair<std::string, std::string>;

// The values of `name` in the user's shell start-up files, in the fixed
// order in which those files are read.
std::vector<FoundValue> find_credential_values(std::string_view name, const std::vector<profile::Profile>& profiles);

// Stores the first of `found` under `name` and reports the outcome; the rest
// are ignored. No value found is "not_found"; a failed store is "failed".
asio::awaitable<ImportResult> import_found(const Vault& vault, std::string name, std::vector<FoundValue> found);

}  // namespace holvik::vault
