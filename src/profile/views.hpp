#pragma once
// The JSON forms of profiles that the page receives and sends: the summary
// of the profile list, the permission digest of a YAML text, and the manual
// entry form.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "profile/profile.hpp"
#include "profile/user.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace holvik::profile {


struct ProfileSummary {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  bool is_signed = false;
  size_t expected_domain_count = 0;
  size_t vault_key_count = 0;
};

ProfileSummary summary_of(const Profile& p);
// Keys: id, name, version, description, signed, expected_domain_count,
// vault_key_count.
Json json_of(const ProfileSummary& s);

// Host paths worth a warning, tested as plain case-sensitive substrings of
// the unexpanded entry; the first matching row names it.
struct RiskyPathPattern {
  std::string_view substring;
  std::string_view label;
};
inline constexpr std::array<RiskyPathPattern, 12> RISKY_PATH_PATTERNS = {{
    {".ssh", "SSH keys"},
    {".gnupg", "GPG keys"},
    {".aws", "AWS credentials"},
    {".kube", "kubeconfig (cluster credentials)"},
    {".config/gcloud", "Google Cloud credentials"},
    {".azure", "Azure credentials"},
    {".docker", "Docker config (registry credentials)"},
    {".npmrc", "npm registry tokens"},
    {".netrc", "stored basic-auth credentials"},
    {"/run/user", "user-runtime sockets"},
    {"/var/run", "system runtime sockets"},
    {"/dev/", "raw device access"},
}};

// "{entry} → {label} ({read|write})" for each risky read, then each risky
// write, in order.
std::vector<std::string> risky_path_warnings(const Profile& p);

struct ProfilePermissionDigest {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  bool is_signed = false;
  bool network = false;
  std::vector<std::string> expected_domains;
  std::vector<std::string> fs_reads;
  std::vector<std::string> fs_writes;
  std::vector<std::string> vault_keys_requested;
  bool inject_proxy = false;
  std::vector<std::string> extra_env_keys;  // byte order, values left out
  std::vector<std::string> risky_path_warnings;
  bool cli_tool = false;
};

ProfilePermissionDigest digest_of(const Profile& p);
Json json_of(const ProfilePermissionDigest& d);

// Reads the page's manual entry: id, name, description and binary_name are
// required strings; search_paths, vault_keys, expected_domains, extra_reads
// and extra_writes lists of strings (empty when absent); cli_tool a boolean
// (false when absent). Unknown keys are ignored. The error is "missing field
// `x`", "duplicate field `x`" or "invalid type: {}, expected {}".
util::Result<user::ManualEntry> manual_entry_from_json(const Json& value);

}  // namespace holvik::profile
