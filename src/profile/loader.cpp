// Reading one profile (text or file) and validating it.
#include "profile/loader.hpp"

#include "profile/pattern.hpp"
#include "profile/yaml.hpp"
#include "state/read_file.hpp"
#include "util/format.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::profile {

using loader::ProfileError;

namespace loader {

// Each of these factories fills only the fields that error_text reads for its kind. The others
// keep their defaults, so a caller must look at kind before it reads them.
ProfileError ProfileError::yaml(std::string reader_message) {
  ProfileError e;
  e.kind = Kind::Yaml;
  e.message = std::move(reader_message);
  return e;
}

ProfileError ProfileError::io(IoOp op, const std::filesystem::path& path, std::string cause) {
  ProfileError e;
  e.kind = Kind::Io;
  e.op = op;
  // A file name may hold bytes that are not UTF-8, so it is converted before it becomes part of a
  // message.
  e.path = util::lossy_utf8(path.native());
  e.message = std::move(cause);
  return e;
}

ProfileError ProfileError::unsupported_schema(uint32_t found) {
  ProfileError e;
  e.kind = Kind::UnsupportedSchema;
  // The message stays empty here: error_text builds the whole sentence from this number and
  // kSchemaVersion.
  e.found = found;
  return e;
}

ProfileError ProfileError::invalid(std::string field, std::string reason) {
  ProfileError e;
  e.kind = Kind::Invalid;
  e.field = std::move(field);
  e.message = std::move(reason);
  return e;
}

std::string error_text(const ProfileError& e) {
  switch (e.kind) {
    case ProfileError::Kind::Yaml: return util::format("YAML parse error: {}", e.message);
    case ProfileError::Kind::Io: {
      const char* op = e.op == ProfileError::IoOp::Read     ? "reading"
                       : e.op == ProfileError::IoOp::Create ? "creating"
                                                            : "writing";
      return util::format("IO error {} {}: {}", op, e.path, e.message);
    }
    case ProfileError::Kind::UnsupportedSchema:
      return util::format("unsupported schema_version {}; this build expects {}", e.found, kSchemaVersion);
    case ProfileError::Kind::Invalid:
      return util::format("profile field `{}` failed validation: {}", e.field, e.message);
  }
  // Reached only if kind holds none of the listed values. Without a default case, the compiler can
  // warn when a new kind is not handled above.
  return e.message;
}

// The field name serves only to label the error. Characters are compared by range, so the locale
// plays no part and each byte of a non-ASCII character is refused: `my-tool2` passes, `My_tool`
// fails at its `M`.
util::Result<void, ProfileError> check_id(std::string_view field, std::string_view value) {
  if (value.empty()) return util::Err{ProfileError::invalid(std::string(field), "empty")};
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok)
      return util::Err{ProfileError::invalid(
          std::string(field), util::format("`{}` must be lowercase ASCII with `-` separators", value))};
  }
  return {};
}

}  // namespace loader

namespace {

// Judges the text alone and does not touch the file system, so an entry may name something that
// does not exist on this machine.
util::Result<void, ProfileError> check_path(const std::string& entry) {
  if (entry.empty()) return util::Err{ProfileError::invalid("fs_policy", "empty path entry")};
  char first = entry.front();
  // Only the first character counts here: `/etc`, `~/x` and `{workspace}/src` pass, `src/x` is
  // refused.
  if (first != '/' && first != '{' && first != '~')
    return util::Err{ProfileError::invalid(
        "fs_policy",
        "path `" + entry + "` must be absolute, a template (`{workspace}` etc.), or start with `~`")};
  // The sandbox joins these onto real directories without resolving them;
  // a ".." would climb out of the place the entry seems to name.
  size_t start = 0;
  // Whole components are compared, so `a..b` passes. For `/a/..` the parts are an empty one, `a`,
  // then `..`, which is refused. A start equal to the size, as after a trailing slash, gives one
  // last empty part, and empty parts are accepted.
  while (start <= entry.size()) {
    size_t end = entry.find('/', start);
    if (end == std::string::npos) end = entry.size();
    std::string_view part(entry.data() + start, end - start);
    if (part == "." || part == "..")
      return util::Err{ProfileError::invalid(
          "fs_policy", util::format("path `{}` must not contain `.` or `..` components", entry))};
    start = end + 1;
  }
  return {};
}

}  // namespace

// Stops at the first failure. The schema version goes first, so that a profile for another schema
// is reported as such and not by whichever field happens to differ.
util::Result<void, ProfileError> Profile::validate() const {
  if (schema_version != loader::kSchemaVersion) return util::Err{ProfileError::unsupported_schema(schema_version)};
  if (auto r = loader::check_id("id", id); !r) return r;
  // A name of nothing but white space counts as empty. The trimmed text is used for this test
  // only; the stored name keeps its spaces.
  if (util::trim_unicode(name).empty()) return util::Err{ProfileError::invalid("name", "empty")};
  if (util::trim_unicode(version).empty()) return util::Err{ProfileError::invalid("version", "empty")};
  if (discovery.binary_names.empty() && !discovery.desktop_file && !discovery.app_bundle_id)
    return util::Err{ProfileError::invalid(
        "discovery",
        "at least one of `binary_names`, `desktop_file`, or `app_bundle_id` must be set so the hub can find the "
        "tool")};
  if (discovery.version_check.cmd.empty())
    return util::Err{ProfileError::invalid("discovery.version_check.cmd", "must contain at least one argument")};
  // Compiled only to prove that it can be; the result is dropped, so a bad pattern fails at load
  // and not at its first use.
  if (auto re = compile_pattern(discovery.version_check.expected_pattern); !re.ok())
    return util::Err{ProfileError::invalid("discovery.version_check.expected_pattern",
                                           util::format("invalid regex: {}", re.error()))};
  for (const auto* list : {&fs_policy.reads, &fs_policy.writes})
    for (const std::string& entry : *list)
      if (auto r = check_path(entry); !r) return r;
  // A profile may come without a signature. If it has one, only its form is checked here.
  if (signature) {
    if (signature->algorithm != "ed25519")
      return util::Err{ProfileError::invalid(
          "signature.algorithm", util::format("unsupported algorithm `{}`; only ed25519", signature->algorithm))};
    if (signature->public_key_id.empty()) return util::Err{ProfileError::invalid("signature.public_key_id", "empty")};
    if (signature->signature.empty()) return util::Err{ProfileError::invalid("signature.signature", "empty")};
  }
  return {};
}

// Built-in texts and files both pass through here. The trust tier is not set here:
// parse_builtin_profiles and load_all assign it once loading has succeeded.
util::Result<Profile, ProfileError> Profile::load_from_bytes(std::string_view bytes) {
  auto read = yaml::read_profile(bytes);
  if (!read.ok()) return util::Err{ProfileError::yaml(std::move(read).error())};
  Profile profile = std::move(read).value();
  if (auto valid = profile.validate(); !valid) return util::Err{std::move(valid).error()};
  return profile;
}

util::Result<Profile, ProfileError> Profile::load_from_file(const std::filesystem::path& path) {
  // A regular file only, opened without blocking and never read past the
  // cap: a FIFO or a device under a .yaml name must not stall every load.
  auto content = state::read_regular_file(path, kMaxProfileBytes);
  if (!content.ok()) return util::Err{ProfileError::io(ProfileError::IoOp::Read, path, std::move(content).error())};
  // The read can succeed and yet hold no content. That is reported as a missing file, so callers
  // get an Io error in both cases.
  if (!content.value())
    return util::Err{ProfileError::io(ProfileError::IoOp::Read, path, util::os_error_text(ENOENT))};
  return load_from_bytes(*content.value());
}

}  // namespace holvik::profile
