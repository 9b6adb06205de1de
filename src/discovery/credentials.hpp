#pragma once
// Credential discovery: where the credentials that tool profiles name
// already live on this host — assignments in shell start-up files, mentions
// in configuration files, items in the desktop's Secret Service. The scan
// reports places only, never a value; extract_credential_values reads the
// value from the shell start-up files for the vault's import.
//
// Every file is read only when it is a regular file under a size cap, so a
// FIFO or a link to /dev/zero in the home directory cannot stall or exhaust
// the scan. An assignment is recognised on one line only: a fish `set` with
// no value never takes the next line as the secret.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/host.hpp"
#include "profile/profile.hpp"
#include "util/json.hpp"

namespace holvik::discovery {

enum class LocationKind { ShellRc, FishConfig, ConfigFile, SecretService };

// "shell_rc", "fish_config", "config_file", "secret_service".
std::string_view location_kind_word(LocationKind kind);

struct CredentialLocation {
  LocationKind kind = LocationKind::ShellRc;
  std::string path;  // as written ("~/.bashrc"), or the Secret Service item's description
  bool operator==(const CredentialLocation&) const = default;
};

// One credential merged over all profiles.
struct CredSpec {
  std::string name;
  std::vector<std::string> scan_paths;  // first-seen order, no repeats
  bool scan_shell_rc = false;
  std::optional<std::string> secret_service_match;  // the first one given wins
  bool operator==(const CredSpec&) const = default;
};

struct DetectedCredential {
  std::string name;
  std::vector<CredentialLocation> found_in;  // never empty
  std::string value_preview = "[REDACTED]";
};

// Files read by the scans are small; a larger one is passed over.
inline constexpr size_t kMaxScannedFileBytes = 1u << 20;

std::vector<CredSpec> collect_unique_specs(const std::vector<profile::Profile>& profiles);

// "~/x" and "{home}/x" under HOME. Nothing for a path that is not absolute
// afterwards (HOME unset, or a relative path): such a path would be read
// relative to whatever the working directory is.
std::optional<std::filesystem::path> expand_tilde(const Host& host, std::string_view path);

std::vector<CredentialLocation> scan_shell_rc_files(const Host& host, std::string_view name);
std::vector<CredentialLocation> scan_config_files(const Host& host, std::string_view name,
                                                  const std::vector<std::string>& scan_paths);

// Looks for a Secret Service item; answers within its own time limit.
using SecretProbe = std::function<std::optional<CredentialLocation>(const std::string& match)>;

// The merged specs' locations: shell files, configuration files, then the
// probe; specs found nowhere are left out. Blocking.
std::vector<DetectedCredential> scan_credentials(const Host& host, const std::vector<profile::Profile>& profiles,
                                                 const SecretProbe& probe);

// The value assigned to `name` in each shell start-up file (the first
// assignment of each file), in the files' fixed order; empty unless some
// profile asks for the shell files to be searched for `name`.
std::vector<std::pair<CredentialLocation, std::string>> extract_credential_values(
    const Host& host, std::string_view name, const std::vector<profile::Profile>& profiles);
std::vector<std::pair<CredentialLocation, std::string>> extract_credential_values(
    std::string_view name, const std::vector<profile::Profile>& profiles);

Json location_json(const CredentialLocation& location);
Json detected_credential_json(const DetectedCredential& credential);

}  // namespace holvik::discovery
