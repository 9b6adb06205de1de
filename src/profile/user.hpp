#pragma once
// The user's own profiles: YAML files in `user-profiles` inside the
// configuration directory, and the manual entry form that writes one.
//
// Everything under that directory is the user's (or whoever could write
// there): entries are read without following them into FIFOs or devices,
// each file is capped at kMaxProfileBytes, and at most kMaxUserProfiles files
// are looked at, so a load always finishes promptly.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "profile/loader.hpp"
#include "profile/profile.hpp"
#include "util/result.hpp"

namespace holvik::profile::user {

inline constexpr const char* kUserProfilesDir = "user-profiles";
inline constexpr size_t kMaxUserProfiles = 1024;

using LoadedFile = std::pair<std::filesystem::path, util::Result<Profile, loader::ProfileError>>;

std::filesystem::path user_profiles_dir(const std::filesystem::path& config_dir);

// True for a file name whose extension is exactly "yaml": "a.yaml" and
// ".p.yaml" are, ".yaml", "a.YAML", "a.yml" and "a.yaml.bak" are not.
bool has_yaml_extension(std::string_view file_name);

// The names of the directory's profile files in ascending byte order (no
// more than kMaxUserProfiles of them); nothing when it cannot be listed.
std::vector<std::string> list_profile_files(const std::filesystem::path& config_dir);

// Each listed file with its outcome (user-authored on success), in order.
std::vector<LoadedFile> load_user_profiles(const std::filesystem::path& config_dir);

// What the manual entry form of the page sends.
struct ManualEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string binary_name;
  std::vector<std::string> search_paths;
  bool cli_tool = false;
  std::vector<std::string> vault_keys;
  std::vector<std::string> expected_domains;
  std::vector<std::string> extra_reads;
  std::vector<std::string> extra_writes;
};

// The profile a manual entry stands for: the entry's values on top of fixed
// defaults (base reads and writes, network on, proxy injected).
Profile build_manual_profile(const ManualEntry& entry);

// Builds, validates and stores the entry as "{id}.yaml" (private, written
// in one step) and answers the stored profile. Refuses, before writing, an
// id that a built-in or a user file sorting before "{id}.yaml" already
// holds, and a profile whose text would not read back: either would be
// reported as added and then never load. Never replaces an existing
// "{id}.yaml": that may be a file the user wrote by hand.
util::Result<Profile, loader::ProfileError> add_manual_profile(const std::filesystem::path& config_dir,
                                                               const ManualEntry& entry);

// The fixed refusal of YAML import, naming the user-profile directory.
std::string import_refusal(const std::filesystem::path& config_dir);

}  // namespace holvik::profile::user
