#include "profile/user.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <system_error>

#include "profile/builtin.hpp"
#include "profile/yaml.hpp"
#include "state/atomic_write.hpp"
#include "util/format.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::profile::user {
namespace {

using loader::ProfileError;

// Entries looked at while listing, profile files or not: a directory
// flooded with names must not hold up every load.
constexpr size_t kMaxEntriesScanned = 100000;

}  // namespace

std::filesystem::path user_profiles_dir(const std::filesystem::path& config_dir) {
  return config_dir / kUserProfilesDir;
}

bool has_yaml_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A name that only begins with a dot (".yaml") has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "yaml";
}

std::vector<std::string> list_profile_files(const std::filesystem::path& config_dir) {
  std::vector<std::string> names;
  std::filesystem::path dir = user_profiles_dir(config_dir);
  // glibc opens directory streams with O_DIRECTORY | O_NONBLOCK | O_CLOEXEC:
  // whatever stands under the name, opening it neither waits nor succeeds
  // unless it is a directory, and no child process inherits it.
  util::DirStream stream(::opendir(dir.c_str()));
  if (!stream) return names;
  size_t scanned = 0;
  while (scanned < kMaxEntriesScanned) {
    const dirent* entry = ::readdir(stream.get());
    if (!entry) break;  // the end, or an entry that could not be read
    ++scanned;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (has_yaml_extension(name)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<LoadedFile> load_user_profiles(const std::filesystem::path& config_dir) {
  std::vector<LoadedFile> out;
  std::vector<std::string> names = list_profile_files(config_dir);
  if (names.size() > kMaxUserProfiles) names.resize(kMaxUserProfiles);
  std::filesystem::path dir = user_profiles_dir(config_dir);
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::filesystem::path path = dir / name;
    auto loaded = Profile::load_from_file(path);
    // load_from_bytes already marks every profile user-authored.
    out.emplace_back(std::move(path), std::move(loaded));
  }
  return out;
}

Profile build_manual_profile(const ManualEntry& entry) {
  Profile p;
  p.schema_version = loader::kSchemaVersion;
  p.id = entry.id;
  p.name = entry.name;
  p.version = "1.0";
  p.description = entry.description;
  p.discovery.binary_names = {entry.binary_name};
  p.discovery.search_paths = entry.search_paths;
  p.discovery.version_check.cmd = {"{binary}", "--version"};
  p.discovery.version_check.expected_pattern = ".*";
  p.launch.args_template = {"{user_args}"};
  p.launch.cli_tool = entry.cli_tool;
  p.launch.env.inject_from_vault = entry.vault_keys;
  p.launch.env.inject_proxy = true;
  p.fs_policy.reads = {"{workspace}", "/usr", "/etc/hosts", "/etc/resolv.conf", "/etc/ssl/certs", "/etc/machine-id"};
  p.fs_policy.reads.insert(p.fs_policy.reads.end(), entry.extra_reads.begin(), entry.extra_reads.end());
  p.fs_policy.writes = {"{workspace}", "/tmp", "/var/tmp"};
  p.fs_policy.writes.insert(p.fs_policy.writes.end(), entry.extra_writes.begin(), entry.extra_writes.end());
  p.fs_policy.network = true;
  p.network.expected_domains = entry.expected_domains;
  p.network.warn_on_other = true;
  p.trust_tier = TrustTier::UserAuthored;
  return p;
}

util::Result<Profile, ProfileError> add_manual_profile(const std::filesystem::path& config_dir,
                                                       const ManualEntry& entry) {
  Profile profile = build_manual_profile(entry);
  if (auto valid = profile.validate(); !valid) return util::Err{std::move(valid).error()};

  // The loader keeps the first profile of each id: built-ins, then files in
  // name order. A profile that would be hidden is refused, not reported as
  // added.
  if (auto builtins = load_builtin_profiles(); builtins.ok()) {
    for (const Profile& b : builtins.value())
      if (b.id == profile.id)
        return util::Err{ProfileError::invalid("id", util::format("`{}` is taken by a built-in profile", profile.id))};
  }
  std::string file_name = profile.id + ".yaml";
  std::filesystem::path dir = user_profiles_dir(config_dir);
  std::vector<std::string> names = list_profile_files(config_dir);
  size_t before = static_cast<size_t>(std::lower_bound(names.begin(), names.end(), file_name) - names.begin());
  if (before >= kMaxUserProfiles)
    return util::Err{ProfileError::invalid(
        "id", util::format("`{}` would sort after the first {} user profiles, which are all that load", profile.id,
                           kMaxUserProfiles))};
  for (size_t i = 0; i < before; ++i) {
    auto other = Profile::load_from_file(dir / names[i]);
    if (other.ok() && other.value().id == profile.id)
      return util::Err{ProfileError::invalid(
          "id", util::format("`{}` is taken by the user profile {}", profile.id, util::lossy_utf8(names[i])))};
  }

  auto text = yaml::write_profile(profile);
  if (!text.ok()) return util::Err{ProfileError::yaml(std::move(text).error())};
  // What is stored must load as this very profile.
  auto again = Profile::load_from_bytes(text.value());
  if (!again.ok()) return util::Err{std::move(again).error()};
  if (!(again.value() == profile))
    return util::Err{ProfileError::yaml("the written profile does not read back as the one entered")};

  // A file already named "{id}.yaml" may be one the user wrote by hand:
  // the form never replaces it, whatever it holds (a link, even a broken one,
  // counts too).
  std::filesystem::path file = dir / file_name;
  struct stat existing {};
  if (::lstat(file.c_str(), &existing) == 0)
    return util::Err{ProfileError::invalid(
        "id", util::format("`{}` is taken: the file {} already exists and is never replaced; choose another id, or "
                           "edit or remove that file by hand",
                           profile.id, util::lossy_utf8(file.native())))};
  // A missing directory (or a file in its place) is reported by the create below.
  if (errno != ENOENT && errno != ENOTDIR) return util::Err{ProfileError::io(ProfileError::IoOp::Read, file, util::os_error_text(errno))};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::Err{ProfileError::io(ProfileError::IoOp::Create, dir, util::os_error_text(ec.value()))};
  if (auto written = state::write_atomic_secure(file, text.value()); !written)
    return util::Err{ProfileError::io(ProfileError::IoOp::Write, file, written.error())};
  return profile;
}

std::string import_refusal(const std::filesystem::path& config_dir) {
  return util::format(
      "profile import is disabled in v0.0.3 — hand-edit a file in `{}` to add a custom profile. The trust-tier "
      "flow for imported profiles ships in v0.0.4.",
      util::lossy_utf8(user_profiles_dir(config_dir).native()));
}

}  // namespace holvik::profile::user
