#pragma once
// Reading and checking one profile, and the error type of both.
//
// The YAML reader guarantees a profile's shape; validation checks what the
// shape cannot: the format version, the id's spelling (it becomes a file
// name), that the tool can be found and its version pattern compiles, that
// every host path has an accepted form, and that a signature block is
// complete. Host paths are refused when they hold "." or ".." components:
// "{home}/x/../.ssh" would pass every textual test and still name ~/.ssh.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "profile/profile.hpp"
#include "util/result.hpp"

namespace holvik::profile::loader {

struct ProfileError {
  enum class Kind { Yaml, Io, UnsupportedSchema, Invalid };
  // What an Io failure was doing: reading a profile file, creating the
  // user-profile directory, or writing a profile file.
  enum class IoOp { Read, Create, Write };

  Kind kind = Kind::Yaml;
  std::string message;  // Yaml: the reader's text; Io: the system's text; Invalid: the reason
  std::string path;     // Io: the path's display text
  IoOp op = IoOp::Read;
  uint32_t found = 0;   // UnsupportedSchema
  std::string field;    // Invalid

  static ProfileError yaml(std::string reader_message);
  static ProfileError io(IoOp op, const std::filesystem::path& path, std::string cause);
  static ProfileError unsupported_schema(uint32_t found);
  static ProfileError invalid(std::string field, std::string reason);
  bool operator==(const ProfileError&) const = default;
};

inline constexpr uint32_t kSchemaVersion = 1;

// "YAML parse error: {}", "IO error reading {}: {}" (creating / writing for
// the other operations), "unsupported schema_version {}; this build expects
// {}" or "profile field `{}` failed validation: {}". The whole text: callers
// add nothing.
std::string error_text(const ProfileError& e);

// Non-empty, and only "a"-"z", "0"-"9" and "-"; else Invalid for `field`.
util::Result<void, ProfileError> check_id(std::string_view field, std::string_view value);

}  // namespace holvik::profile::loader
