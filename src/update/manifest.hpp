#pragma once
// The update manifest served at the endpoint, and the decision whether it
// offers an update to the running build.
//
// Manifest (JSON object, each field at most once; other keys are ignored):
//   "version"   text, a semantic version
//   "notes"     text or null, the release notes (optional)
//   "pub_date"  text (optional, not used)
//   "url"       text, an https:// address of the package (the new executable)
//   "signature" text, Base64 of the package's minisign signature file
// An answer of 204 No Content means "no update".
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace holvik::update {

inline constexpr size_t kMaxManifestBytes = 64 * 1024;

struct Offer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature_file;  // decoded
};

// Reads the manifest; none when its version is not strictly newer than
// `current`.
util::Result<std::optional<Offer>> read_manifest(std::string_view body, std::string_view current);

// The endpoint template with "{{target}}" and "{{current_version}}" filled.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view version);

}  // namespace holvik::update
