/*
 * Translates between profiles and the JSON that the page exchanges. On the way out, a profile is
 * first reduced to a plain struct, the summary or the permission digest, and the matching
 * `json_of` then gives its members their keys. On the way in, the object's members are matched
 * against a table of names, checked for type and stored in a `ManualEntry`; the helpers throw at
 * the first fault and the outer function turns that into an error result. Only names and types are
 * checked here, not whether the values make a valid profile.
 */
#include "profile/views.hpp"

#include "util/format.hpp"
#include "util/strict_json.hpp"

namespace holvik::profile {

ProfileSummary summary_of(const Profile& p) {
  // The initializers are positional and must follow the declaration order of `ProfileSummary`. The
  // first four are all strings, so swapping two of them would still compile.
  return ProfileSummary{p.id,
                        p.name,
                        p.version,
                        p.description,
                        p.signature.has_value(),
                        p.network.expected_domains.size(),
                        p.launch.env.inject_from_vault.size()};
}

Json json_of(const ProfileSummary& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["version"] = s.version;
  j["description"] = s.description;
  j["signed"] = s.is_signed;
  j["expected_domain_count"] = s.expected_domain_count;
  j["vault_key_count"] = s.vault_key_count;
  return j;
}

std::vector<std::string> risky_path_warnings(const Profile& p) {
  std::vector<std::string> out;
  auto scan = [&](const std::vector<std::string>& entries, std::string_view kind) {
    for (const std::string& entry : entries) {
      for (const RiskyPathPattern& row : RISKY_PATH_PATTERNS) {
        if (entry.find(row.substring) == std::string::npos) continue;
        out.push_back(util::format("{} → {} ({})", entry, row.label, kind));
        // One entry gives at most one warning per list. A path that stands in both reads and
        // writes is therefore reported twice, once for each kind.
        break;
      }
    }
  };
  scan(p.fs_policy.reads, "read");
  scan(p.fs_policy.writes, "write");
  return out;
}

ProfilePermissionDigest digest_of(const Profile& p) {
  ProfilePermissionDigest d;
  d.id = p.id;
  d.name = p.name;
  d.version = p.version;
  d.description = p.description;
  d.is_signed = p.signature.has_value();
  d.network = p.fs_policy.network;
  d.expected_domains = p.network.expected_domains;
  d.fs_reads = p.fs_policy.reads;
  d.fs_writes = p.fs_policy.writes;
  d.vault_keys_requested = p.launch.env.inject_from_vault;
  d.inject_proxy = p.launch.env.inject_proxy;
  for (const auto& [name, value] : p.launch.env.extra) d.extra_env_keys.push_back(name);
  d.risky_path_warnings = risky_path_warnings(p);
  d.cli_tool = p.launch.cli_tool;
  return d;
}

Json json_of(const ProfilePermissionDigest& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["version"] = d.version;
  j["description"] = d.description;
  j["signed"] = d.is_signed;
  j["network"] = d.network;
  j["expected_domains"] = d.expected_domains;
  j["fs_reads"] = d.fs_reads;
  j["fs_writes"] = d.fs_writes;
  j["vault_keys_requested"] = d.vault_keys_requested;
  j["inject_proxy"] = d.inject_proxy;
  j["extra_env_keys"] = d.extra_env_keys;
  j["risky_path_warnings"] = d.risky_path_warnings;
  j["cli_tool"] = d.cli_tool;
  return j;
}

namespace {

// Carries a finished message out of the nested helpers to the single handler in
// `manual_entry_from_json`.
struct EntryError {
  std::string text;
};

std::string type_error(const Json& found, std::string_view expected) {
  return util::format("invalid type: {}, expected {}", util::json::describe(found), expected);
}

std::string string_of(const Json& v) {
  if (!v.is_string()) throw EntryError{type_error(v, "a string")};
  return v.get<std::string>();
}

std::vector<std::string> strings_of(const Json& v) {
  if (!v.is_array()) throw EntryError{type_error(v, "a sequence")};
  std::vector<std::string> out;
  out.reserve(v.size());
  // One item of the wrong type refuses the whole list, and the message describes that item, not
  // the list.
  for (const Json& item : v) out.push_back(string_of(item));
  return out;
}

// The position of a name is its case number in the switch below, and the first four names are the
// required ones. A change of order here has to be matched in both places.
constexpr std::string_view kEntryFields[] = {"id",       "name",       "description",      "binary_name",
                                             "search_paths", "cli_tool", "vault_keys", "expected_domains",
                                             "extra_reads",  "extra_writes"};

}  // namespace

util::Result<user::ManualEntry> manual_entry_from_json(const Json& value) {
  if (!value.is_object()) return util::err(type_error(value, "struct ManualEntry"));
  user::ManualEntry e;
  // Runs parallel to `kEntryFields`: it catches a repeated key during the walk and a missing one
  // after it.
  bool seen[std::size(kEntryFields)] = {};
  try {
    // Members are walked in order so that a duplicate kept by the caller's
    // parser is refused rather than silently resolved.
    for (const auto& [key, v] : value.items()) {
      size_t f = 0;
      while (f < std::size(kEntryFields) && kEntryFields[f] != key) ++f;
      if (f == std::size(kEntryFields)) continue;
      if (seen[f]) throw EntryError{util::format("duplicate field `{}`", kEntryFields[f])};
      seen[f] = true;
      switch (f) {
        case 0: e.id = string_of(v); break;
        case 1: e.name = string_of(v); break;
        case 2: e.description = string_of(v); break;
        case 3: e.binary_name = string_of(v); break;
        case 4: e.search_paths = strings_of(v); break;
        case 5:
          if (!v.is_boolean()) throw EntryError{type_error(v, "a boolean")};
          e.cli_tool = v.get<bool>();
          break;
        case 6: e.vault_keys = strings_of(v); break;
        case 7: e.expected_domains = strings_of(v); break;
        case 8: e.extra_reads = strings_of(v); break;
        default: e.extra_writes = strings_of(v); break;
      }
    }
    // Members may come in any order, so absence is known only after the walk. The lowest index is
    // reported first: without `name` and `binary_name`, the message names `name`. An empty string
    // counts as present.
    for (size_t f = 0; f < 4; ++f)
      if (!seen[f]) throw EntryError{util::format("missing field `{}`", kEntryFields[f])};
  } catch (const EntryError& err) {
    return util::err(err.text);
  }
  return e;
}

}  // namespace holvik::profile
