#pragma once
// Tool profiles: what the program knows about one AI tool — how to find its
// executable and learn its version, how to launch it, which host paths it may
// read and write, whether it gets a network at all and which hosts it is
// expected to reach, which vault secrets and variables it receives, and where
// its credentials may already be stored.
//
// A profile is one YAML document (profile/yaml.hpp reads and writes it). The
// eight built-in profiles ship inside the executable; every other profile is
// a file the user wrote, and the launcher trusts the two kinds differently:
// `TrustTier` records the origin and is never part of the YAML, so a text can
// never claim to be built in.
//
// Placeholders such as "{workspace}" or "{home}" stay unexpanded here; the
// launcher and the sandbox builder fill them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace holvik::profile {

namespace loader {
struct ProfileError;
}

// Where a profile came from. The values are the bytes other parts of the
// system store and compare.
enum class TrustTier : uint8_t {
  BuiltIn = 0,      // shipped inside the executable
  UserAuthored = 2  // everything read from YAML: user files, manual entries
};

// How a tool presents itself: "cli", "gui" or "web" in YAML and JSON.
enum class ToolUi { Cli, Gui, Web };

std::string_view tool_ui_word(ToolUi ui);
// The exact lower-case word, or nothing.
std::optional<ToolUi> parse_tool_ui(std::string_view word);

struct VersionCheck {
  // The first element stands for the executable ("{binary}") and is never
  // run; the rest are its arguments.
  std::vector<std::string> cmd;
  std::string expected_pattern;
  bool operator==(const VersionCheck&) const = default;
};

struct Discovery {
  std::vector<std::string> binary_names;
  std::vector<std::string> search_paths;  // a leading "~" is the home directory
  std::optional<std::string> desktop_file;
  std::optional<std::string> app_bundle_id;  // macOS only; counts as findable
  VersionCheck version_check;
  bool operator==(const Discovery&) const = default;
};

struct EnvSpec {
  std::vector<std::string> inject_from_vault;
  bool inject_proxy = false;
  std::map<std::string, std::string> extra;  // byte order of the names
  bool operator==(const EnvSpec&) const = default;
};

struct Launch {
  std::vector<std::string> args_template;
  bool cli_tool = false;
  std::optional<ToolUi> ui;
  std::optional<uint16_t> web_port;
  std::optional<std::string> web_url_template;
  std::optional<bool> single_instance;
  EnvSpec env;

  // `ui` when given, else cli for a command-line tool and gui otherwise.
  ToolUi effective_ui() const;
  // `single_instance` when given, else whether the tool serves a web port.
  bool effective_single_instance() const;
  bool operator==(const Launch&) const = default;
};

struct FsPolicy {
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  bool network = false;
  bool operator==(const FsPolicy&) const = default;
};

struct NetworkSpec {
  std::vector<std::string> expected_domains;
  bool warn_on_other = true;
  bool operator==(const NetworkSpec&) const = default;
};

struct CredentialSpec {
  std::string name;  // also the environment variable it is assigned to
  std::vector<std::string> scan_paths;
  bool scan_shell_rc = false;
  std::optional<std::string> secret_service_match;
  bool operator==(const CredentialSpec&) const = default;
};

// Only its shape is checked; nothing verifies it.
struct Signature {
  std::string algorithm;
  std::string public_key_id;
  std::string signature;
  bool operator==(const Signature&) const = default;
};

struct Profile {
  uint32_t schema_version = 1;
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::optional<std::string> icon;
  Discovery discovery;
  Launch launch;
  FsPolicy fs_policy;
  NetworkSpec network;
  std::vector<CredentialSpec> credentials;
  std::optional<Signature> signature;
  TrustTier trust_tier = TrustTier::UserAuthored;

  // The YAML reader, then validation; the first failure is returned. The
  // result is always user-authored.
  static util::Result<Profile, loader::ProfileError> load_from_bytes(std::string_view bytes);
  // Reads a regular file of at most kMaxProfileBytes without blocking, then
  // load_from_bytes.
  static util::Result<Profile, loader::ProfileError> load_from_file(const std::filesystem::path& path);
  // The checks beyond the shape, in their fixed order; changes nothing.
  util::Result<void, loader::ProfileError> validate() const;

  bool operator==(const Profile&) const = default;
};

// The largest profile text that is read: far beyond any real profile, small
// enough that a stray file cannot exhaust memory.
inline constexpr size_t kMaxProfileBytes = 1u << 20;

// Every profile the system knows: the built-ins in their fixed order, then
// the user's files in `user-profiles` in byte order of their names, leaving
// out files that do not load and profiles whose id is already listed (each
// such file is named on standard error with the reason, once per process).
// Reads everything afresh at each call and never fails.
std::vector<Profile> load_all(const std::filesystem::path& config_dir);

}  // namespace holvik::profile
