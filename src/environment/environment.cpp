/*
 * Converts environments between records and the JSON text of environments.json, and gives their
 * enumerations and errors their words. Reading goes from parse_environments_file through
 * environment_from to small readers that report a problem through the Reader's fail, which ends
 * the decode, so one bad member yields an error and no partial set. Writing goes the other way
 * through json_of, after invalid_text has checked the record's texts. The word tables serve both
 * directions, so a written word is read back as the same enumerator.
 */
#include "environment/environment.hpp"

#include "environment/replaced_records.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::environment {

namespace fs = std::filesystem;
using util::json::Reader;

namespace {

// Each table is indexed by the enumerator's numeric value, in word() as well as in parse_word:
// `overlay` is 1 in WriteMode and sits at index 1. A new or moved enumerator needs the same change
// in its table, or records would be read and written under the wrong word.
constexpr std::array<std::string_view, 2> kWriteModes = {"direct", "overlay"};
constexpr std::array<std::string_view, 3> kStates = {"secured", "paused", "closed"};
constexpr std::array<std::string_view, 3> kIsolations = {"shared", "strict", "filtered"};

template <class E, size_t N>
std::optional<E> parse_word(const std::array<std::string_view, N>& words, std::string_view w) {
  for (size_t i = 0; i < N; ++i)
    if (words[i] == w) return static_cast<E>(i);
  return std::nullopt;
}

// Bytes that are not UTF-8 become U+FFFD, so the result cannot always be turned back into the same
// path.
std::string path_text(const fs::path& p) { return util::lossy_utf8(p.native()); }

Json strings_json(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

Json paths_json(const std::vector<fs::path>& list) {
  Json out = Json::array();
  for (const auto& p : list) out.push_back(path_text(p));
  return out;
}

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// --- Reading ---

const std::initializer_list<std::string_view> kFields = {
    "id",         "name",           "folders",          "disabled_folders",
    "readonly_folders", "blocked_hosts", "vault_keys",   "frameworks",
    "tool_profile_ids", "write_mode",  "active_write_mode", "state",
    "paused_tool_profile_ids", "created_at", "last_used_at", "resource_limits",
    "network_isolation", "frozen",
};

// Three words come out as "`secured`, `paused` or `closed`" and two as "`direct` or `overlay`":
// the last word gets " or " before it, those between get a comma.
std::string expected_words(std::span<const std::string_view> words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += util::format("`{}`", words[i]);
  }
  return out;
}

template <class E, size_t N>
E enum_from(const Reader& r, const Json& v, const std::array<std::string_view, N>& words) {
  std::string w = r.string(v);
  auto parsed = parse_word<E>(words, w);
  if (!parsed)
    r.fail(v, util::format("unknown variant `{}`, expected one of {}", w, expected_words(words)));
  // This relies on r.fail not returning; otherwise an unknown word would lead to reading an empty
  // optional.
  return *parsed;
}

// `at` only places the error. For a record's key, which has no Json value of its own, the caller
// passes the value filed under it.
util::Uuid uuid_from(const Reader& r, const Json& at, std::string_view text) {
  auto id = util::parse_uuid(text);
  if (!id.ok()) r.fail(at, util::format("UUID parsing failed: {}", id.error()));
  return id.value();
}

std::vector<fs::path> paths_from(const Reader& r, const Json& v) {
  std::vector<fs::path> out;
  r.items(v, [&](const Json& item) { out.emplace_back(r.string(item, "path string")); });
  return out;
}

// A limit that is left out stays unset, and json_of later writes it as null rather than dropping
// the member.
ResourceLimits limits_from(const Reader& r, const Json& v) {
  auto rec = r.record(v, "struct ResourceLimits", {"cpu_percent", "memory_mb", "max_tasks"});
  ResourceLimits l;
  l.cpu_percent = r.optional(rec.find("cpu_percent"), [&](const Json& x) { return r.u32(x); });
  l.memory_mb = r.optional(rec.find("memory_mb"), [&](const Json& x) { return r.u64(x); });
  l.max_tasks = r.optional(rec.find("max_tasks"), [&](const Json& x) { return r.u32(x); });
  return l;
}

// Members are read in the order below, so with several bad values the first one read decides the
// message. An absent optional member leaves the struct's own default in place: no write_mode gives
// `direct`, no frozen gives false.
Environment environment_from(const Reader& r, const Json& v) {
  auto rec = r.record(v, "struct Environment", kFields);
  Environment e;
  const Json& id = rec.require("id");
  e.id = uuid_from(r, id, r.string(id));
  e.name = r.string(rec.require("name"));
  e.folders = paths_from(r, rec.require("folders"));
  // Optional members: absent takes the default, null is refused unless the
  // member itself is nullable.
  if (const Json* x = rec.find("disabled_folders")) e.disabled_folders = paths_from(r, *x);
  if (const Json* x = rec.find("readonly_folders")) e.readonly_folders = paths_from(r, *x);
  if (const Json* x = rec.find("blocked_hosts")) e.blocked_hosts = r.strings(*x);
  // Unset and empty mean different things here: unset allows every key, so an absent member must
  // not turn into an empty list.
  e.vault_keys = r.optional(rec.find("vault_keys"), [&](const Json& x) { return r.strings(x); });
  if (const Json* x = rec.find("frameworks")) e.frameworks = r.strings(*x);
  if (const Json* x = rec.find("tool_profile_ids")) e.tool_profile_ids = r.strings(*x);
  if (const Json* x = rec.find("write_mode")) e.write_mode = enum_from<WriteMode>(r, *x, kWriteModes);
  e.active_write_mode = r.optional(rec.find("active_write_mode"),
                                   [&](const Json& x) { return enum_from<WriteMode>(r, x, kWriteModes); });
  e.state = enum_from<EnvironmentState>(r, rec.require("state"), kStates);
  if (const Json* x = rec.find("paused_tool_profile_ids")) e.paused_tool_profile_ids = r.strings(*x);
  e.created_at = r.i64(rec.require("created_at"));
  e.last_used_at = r.i64(rec.require("last_used_at"));
  if (const Json* x = rec.find("resource_limits")) e.resource_limits = limits_from(r, *x);
  if (const Json* x = rec.find("network_isolation"))
    e.network_isolation = enum_from<NetworkIsolation>(r, *x, kIsolations);
  if (const Json* x = rec.find("frozen")) e.frozen = r.boolean(*x);
  return e;
}

// --- Writing ---

bool paths_valid(const std::vector<fs::path>& list) {
  return std::all_of(list.begin(), list.end(), [](const fs::path& p) { return util::is_valid_utf8(p.native()); });
}

bool texts_valid(const std::vector<std::string>& list) {
  return std::all_of(list.begin(), list.end(), [](const std::string& s) { return util::is_valid_utf8(s); });
}

// Every text must be UTF-8 for the file to read back as it was written; the
// JSON library would otherwise replace the bad bytes without telling.
std::optional<std::string> invalid_text(const Environment& e) {
  // Paths are checked first, so a record with both a bad path and a bad name reports the path.
  if (!paths_valid(e.folders) || !paths_valid(e.disabled_folders) || !paths_valid(e.readonly_folders))
    return std::string("path contains invalid UTF-8 characters");
  if (!util::is_valid_utf8(e.name) || !texts_valid(e.blocked_hosts) || !texts_valid(e.frameworks) ||
      !texts_valid(e.tool_profile_ids) || !texts_valid(e.paused_tool_profile_ids) ||
      (e.vault_keys && !texts_valid(*e.vault_keys)))
    return std::string("text contains invalid UTF-8 characters");
  return std::nullopt;
}

}  // namespace

std::string_view word(WriteMode m) { return kWriteModes[static_cast<size_t>(m)]; }
std::string_view word(EnvironmentState s) { return kStates[static_cast<size_t>(s)]; }
std::string_view word(NetworkIsolation n) { return kIsolations[static_cast<size_t>(n)]; }
std::optional<WriteMode> parse_write_mode(std::string_view w) { return parse_word<WriteMode>(kWriteModes, w); }
std::optional<EnvironmentState> parse_environment_state(std::string_view w) {
  return parse_word<EnvironmentState>(kStates, w);
}
std::optional<NetworkIsolation> parse_network_isolation(std::string_view w) {
  return parse_word<NetworkIsolation>(kIsolations, w);
}

// Folders /a, /b and /c with /b disabled give /a and /c. A disabled entry that matches no folder
// has no effect, and the result is empty when every folder is disabled.
std::vector<fs::path> Environment::enabled_folders() const {
  std::vector<fs::path> out;
  for (const auto& f : folders) {
    bool disabled = std::any_of(disabled_folders.begin(), disabled_folders.end(),
                                [&](const fs::path& d) { return util::same_path(f, d); });
    if (!disabled) out.push_back(f);
  }
  return out;
}

// The braces in these factories fill kind, path, cause and id in declaration order, so a field
// inserted between them would shift the values.
EnvironmentError EnvironmentError::io(const fs::path& path, std::string cause) {
  return {Kind::Io, path_text(path), std::move(cause), {}};
}
EnvironmentError EnvironmentError::json(const fs::path& path, std::string cause) {
  return {Kind::Json, path_text(path), std::move(cause), {}};
}
EnvironmentError EnvironmentError::not_found(const util::Uuid& id) { return {Kind::NotFound, {}, {}, id}; }
EnvironmentError EnvironmentError::no_folders() { return {Kind::NoFolders, {}, {}, {}}; }

std::string error_text(const EnvironmentError& e) {
  switch (e.kind) {
    case EnvironmentError::Kind::Io: return util::format("IO error on {}: {}", e.path, e.cause);
    case EnvironmentError::Kind::Json: return util::format("JSON error on {}: {}", e.path, e.cause);
    case EnvironmentError::Kind::NotFound: return util::format("project `{}` not found", e.id.hyphenated());
    // There is no default label, so a compiler can warn about a new kind that is not handled;
    // NoFolders leaves the switch for the text below.
    case EnvironmentError::Kind::NoFolders: break;
  }
  return "project must have at least one folder";
}

Json json_of(const ResourceLimits& l) {
  Json out = Json::object();
  out["cpu_percent"] = or_null(l.cpu_percent);
  out["memory_mb"] = or_null(l.memory_mb);
  out["max_tasks"] = or_null(l.max_tasks);
  return out;
}

Json json_of(const Environment& e) {
  Json out = Json::object();
  out["id"] = e.id.hyphenated();
  out["name"] = util::lossy_utf8(e.name);
  out["folders"] = paths_json(e.folders);
  out["disabled_folders"] = paths_json(e.disabled_folders);
  out["readonly_folders"] = paths_json(e.readonly_folders);
  out["blocked_hosts"] = strings_json(e.blocked_hosts);
  // Null keeps an unset list apart from an empty one, which is written as `[]`.
  out["vault_keys"] = e.vault_keys ? strings_json(*e.vault_keys) : Json(nullptr);
  out["frameworks"] = strings_json(e.frameworks);
  out["tool_profile_ids"] = strings_json(e.tool_profile_ids);
  out["write_mode"] = word(e.write_mode);
  out["active_write_mode"] = e.active_write_mode ? Json(word(*e.active_write_mode)) : Json(nullptr);
  out["state"] = word(e.state);
  out["paused_tool_profile_ids"] = strings_json(e.paused_tool_profile_ids);
  out["created_at"] = e.created_at;
  out["last_used_at"] = e.last_used_at;
  out["resource_limits"] = json_of(e.resource_limits);
  out["network_isolation"] = word(e.network_isolation);
  out["frozen"] = e.frozen;
  return out;
}

// For callers that do not ask which records were replaced; the replacing itself happens all the
// same.
util::Result<Persisted> parse_environments_file(std::string_view bytes) {
  return parse_environments_file(bytes, nullptr);
}

util::Result<Persisted> parse_environments_file(std::string_view bytes, std::vector<ReplacedRecord>* replaced) {
  // Collected here first and appended to the caller's list only once the whole file has parsed, so
  // a failed read leaves that list as it was.
  std::vector<ReplacedRecord> found;
  auto parsed = util::json::decode(bytes, [&found](const Reader& r, const Json& root) {
    if (!root.is_object()) r.type_error(root, "struct Persisted");
    // "projects" is the member's name in files of older versions; either
    // name may appear once.
    const Json* member = nullptr;
    // get_ref needs an object, which the check above has ensured. A root that holds both names
    // fails at the second one met, whichever it is.
    for (const auto& [key, value] : root.get_ref<const Json::object_t&>()) {
      if (key != "environments" && key != "projects") continue;
      if (member) r.fail(value, "duplicate field `environments`");
      member = &value;
    }
    // A root without the member is refused rather than read as no
    // environments: a typo in the name would otherwise lose every
    // environment at the next write.
    if (!member) r.fail(root, "missing field `environments`");
    Persisted out;
    // Keeps each key as the file spells it, because the parsed id no longer shows the spelling.
    std::map<util::Uuid, std::string> keys;
    r.members(*member, [&](const std::string& key, const Json& value) {
      util::Uuid id = uuid_from(r, value, key);
      // A later spelling of the same id replaces the earlier record.
      Environment e = environment_from(r, value);
      // The earlier key must be read before the line below overwrites it. Three spellings A, B and
      // C of one id report A and then B, and the record under C stays.
      if (auto earlier = out.find(id); earlier != out.end())
        found.push_back(ReplacedRecord{keys[id], earlier->second.name});
      keys[id] = key;
      out.insert_or_assign(id, std::move(e));
    });
    return out;
  });
  if (parsed.ok() && replaced) replaced->insert(replaced->end(), found.begin(), found.end());
  return parsed;
}

util::Result<std::string> write_environments_file(const Persisted& environments) {
  Json all = Json::object();
  for (const auto& [id, e] : environments) {
    // json_of would turn bad bytes in a path or name into U+FFFD, so the check has to come first.
    // The first bad record fails the whole write, and no partial text is returned.
    if (auto bad = invalid_text(e)) return util::err(std::move(*bad));
    all[id.hyphenated()] = json_of(e);
  }
  Json root = Json::object();
  // The member is written under this name even when the file was read with "projects".
  root["environments"] = std::move(all);
  return util::json::pretty(root);
}

}  // namespace holvik::environment
