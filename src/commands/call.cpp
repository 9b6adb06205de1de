/*
 * Reads the typed arguments of one command call out of its JSON payload. Every getter goes through
 * find, then checks the JSON type, and any mismatch ends in fail, which throws a CallError naming
 * the key and the command. Required getters reject a missing key, while the optional ones return
 * empty for a missing key or an explicit null but still throw on a wrong type.
 */
#include "commands/call.hpp"

#include <limits>

#include "util/strict_json.hpp"

namespace holvik::commands {
namespace {

template <class U>
std::optional<U> unsigned_from(const Json& v, std::string_view expected, std::string* cause) {
  // Unsigned values are tested first and read as uint64_t, so one above the int64_t maximum keeps
  // its value. For a uint32_t target, 4294967295 passes and 4294967296 is reported as an invalid
  // value.
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x <= std::numeric_limits<U>::max()) return static_cast<U>(x);
    *cause = util::format("invalid value: integer `{}`, expected {}", x, expected);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    // The sign test must come before the cast: -1 would turn into 18446744073709551615, which fits
    // a uint64_t target. Fractions and other types fall through to the type mismatch below.
    if (x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<U>::max()) return static_cast<U>(x);
    *cause = util::format("invalid value: integer `{}`, expected {}", x, expected);
    return std::nullopt;
  }
  *cause = type_mismatch(v, expected);
  return std::nullopt;
}

}  // namespace

std::string type_mismatch(const Json& found, std::string_view expected) {
  return util::format("invalid type: {}, expected {}", util::json::describe(found), expected);
}

// Callers rely on the throw: they use the value right after their check, with no return in
// between.
void Call::fail(std::string_view key, std::string_view cause) const {
  throw CallError{Json(util::format("invalid args `{}` for command `{}`: {}", key, name_, cause))};
}

std::string Call::state_missing_text(std::string_view key) const {
  return util::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, name_);
}

// The result points into args_, so it is good only while those stay unchanged. With required set
// it is never null, because a missing key throws. A bytes payload throws even for an optional key,
// and arguments that are not an object count as having no keys.
const Json* Call::find(std::string_view key, bool required) const {
  if (bytes_)
    fail(key, util::format("command {} expected a value for key {} but the IPC call used a bytes "
                           "payload",
                           name_, key));
  if (args_.is_object()) {
    auto it = args_.find(std::string(key));
    if (it != args_.end()) return &*it;
  }
  if (required) fail(key, util::format("command {} missing required key {}", name_, key));
  return nullptr;
}

std::string Call::text(std::string_view key) const {
  const Json* v = find(key, true);
  if (!v->is_string()) fail(key, type_mismatch(*v, "a string"));
  return v->get<std::string>();
}

std::filesystem::path Call::path(std::string_view key) const { return std::filesystem::path(text(key)); }

bool Call::flag(std::string_view key) const {
  const Json* v = find(key, true);
  if (!v->is_boolean()) fail(key, type_mismatch(*v, "a boolean"));
  return v->get<bool>();
}

// One item that is not a string fails the whole call; an empty array gives an empty list.
std::vector<std::string> Call::texts(std::string_view key) const {
  const Json* v = find(key, true);
  if (!v->is_array()) fail(key, type_mismatch(*v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) fail(key, type_mismatch(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::filesystem::path> Call::paths(std::string_view key) const {
  std::vector<std::filesystem::path> out;
  for (auto& t : texts(key)) out.emplace_back(std::move(t));
  return out;
}

std::optional<std::string> Call::opt_text(std::string_view key) const {
  const Json* v = find(key, false);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(key, type_mismatch(*v, "a string"));
  return v->get<std::string>();
}

// An empty array comes back as an empty list, distinct from no value, so a command can tell the
// two apart.
std::optional<std::vector<std::string>> Call::opt_texts(std::string_view key) const {
  const Json* v = find(key, false);
  if (!v || v->is_null()) return std::nullopt;
  return texts(key);
}

std::optional<uint32_t> Call::opt_u32(std::string_view key) const {
  const Json* v = find(key, false);
  if (!v || v->is_null()) return std::nullopt;
  std::string cause;
  auto x = unsigned_from<uint32_t>(*v, "u32", &cause);
  if (!x) fail(key, cause);
  return x;
}

std::optional<uint64_t> Call::opt_u64(std::string_view key) const {
  const Json* v = find(key, false);
  if (!v || v->is_null()) return std::nullopt;
  std::string cause;
  auto x = unsigned_from<uint64_t>(*v, "u64", &cause);
  if (!x) fail(key, cause);
  return x;
}

std::optional<Json> Call::opt_value(std::string_view key) const {
  const Json* v = find(key, false);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

Json Call::object(std::string_view key) const {
  const Json* v = find(key, true);
  if (!v->is_object()) fail(key, type_mismatch(*v, "a map"));
  return *v;
}

// Unlike the getters, this error names neither key nor command, since only the text is known here.
util::Uuid parse_id(std::string_view text) {
  auto id = util::parse_uuid(text);
  if (!id.ok()) throw CallError{Json(util::format("bad uuid: {}", id.error()))};
  return id.value();
}

}  // namespace holvik::commands
