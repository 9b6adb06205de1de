/*
 * Turns a request line into a Request and a Response back into a reply line, and holds the token
 * comparison and parameter reading used in between. Both request forms, object and array, end in
 * the same Request, so later steps need not know which one the client sent. A method's own
 * parameters stay raw JSON until read_params picks out its texts. Functions here share no state;
 * each works on its arguments alone.
 */
#include "ipc_socket/protocol.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/format.hpp"

namespace holvik::ipc_socket {
namespace {

namespace json = util::json;

constexpr size_t kRequestFields = 4;

// Objects with their keys in ascending byte order (nlohmann's sorted map
// compares std::string, which compares bytes as unsigned).
nlohmann::json sorted_keys(const Json& v) {
  // Each number kind is copied through its own type, so 18446744073709551615 does not lose digits
  // by passing through a double. Kinds without a case become null.
  switch (v.type()) {
    case Json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, value] : v.items()) out[key] = sorted_keys(value);
      return out;
    }
    case Json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v) out.push_back(sorted_keys(item));
      return out;
    }
    case Json::value_t::string: return v.get_ref<const std::string&>();
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>();
    case Json::value_t::number_unsigned: return v.get<uint64_t>();
    case Json::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

// True when every object in v already has its keys in ascending byte order,
// as most replies are built; those are written as they are, without a copy.
bool keys_in_order(const Json& v) {
  if (v.is_array()) return std::all_of(v.begin(), v.end(), keys_in_order);
  if (!v.is_object()) return true;
  const std::string* last = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    // The order must be strict: "a", "b" passes, while "b", "a" or a repeated key sends the reply
    // through sorted_keys, where the last value of a repeated key wins.
    if ((last && !(*last < key)) || !keys_in_order(*it)) return false;
    last = &key;
  }
  return true;
}

// Indent -1 writes no line breaks, and those inside strings are escaped, so a reply stays on one
// line. Invalid UTF-8 is replaced, where the default handler would throw.
std::string compact(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A null id becomes no id at all, and render_response then leaves the member out of the reply.
std::optional<Json> present(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

Request request_from_record(const json::Reader& reader, const Json& root) {
  auto record = reader.record(root, "struct Request", {"id", "method", "params", "token"});
  Request r;
  r.method = reader.string(record.require("method"));
  r.id = present(record.find("id"));
  if (const Json* params = record.find("params")) r.params = *params;
  if (const Json* token = record.find("token"); token && !token->is_null()) r.token = reader.string(*token);
  return r;
}

Request request_from_array(const json::Reader& reader, const Json& root) {
  // The length is checked before any element is read by index. [7, "ping"] is the shortest form
  // with an id; a fifth element is refused, although unknown members of an object are ignored.
  if (root.size() < 2 || root.size() > kRequestFields)
    reader.fail(root, util::format("invalid length {}, expected struct Request with {} elements", root.size(),
                                   kRequestFields));
  Request r;
  r.id = present(&root[0]);
  r.method = reader.string(root[1]);
  if (root.size() > 2) r.params = root[2];
  if (root.size() > 3 && !root[3].is_null()) r.token = reader.string(root[3]);
  return r;
}

}  // namespace

util::Result<Request> parse_request(std::string_view line) {
  return json::decode(line, [](const json::Reader& reader, const Json& root) {
    // Only an array takes the positional form; a bare number or string goes to the record reader
    // too.
    return root.is_array() ? request_from_array(reader, root) : request_from_record(reader, root);
  });
}

Response parse_failure(const std::string& description) {
  return Response::failure(std::nullopt, util::format("parse error: {}", description));
}

std::string render_response(const Response& response) {
  // The object is put together by hand to fix the member order. Keys go in unescaped, so they must
  // be plain literals, while values arrive as finished JSON. Id 7 with a null result gives
  // {"id":7,"ok":null}, as a null ok is still a set one.
  std::string out = "{";
  auto member = [&](std::string_view key, const std::string& value) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += value;
  };
  if (response.id) member("id", compact(*response.id));
  if (response.ok) member("ok", keys_in_order(*response.ok) ? compact(*response.ok) : compact(sorted_keys(*response.ok)));
  // Wrapping the text in a Json value gives it its quotes and escapes.
  if (response.err) member("err", compact(Json(*response.err)));
  out += "}\n";
  return out;
}

bool token_matches(std::string_view given, std::string_view expected) {
  // A missing token is empty and ends here against the 32 digits of a generated one. Two empty
  // texts would match, so the expected token must not be empty.
  if (given.size() != expected.size()) return false;
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile unsigned char diff = 0;
  // Differences are gathered with OR, so a later equal byte cannot clear an earlier mismatch: 'a'
  // against 'b' leaves 3 in diff to the end.
  for (size_t i = 0; i < given.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i])));
  return diff == 0;
}

util::Result<std::vector<std::string>> read_params(const Json& params, std::string_view type,
                                                   std::initializer_list<std::string_view> fields) {
  auto text = [&](const Json& v) -> util::Result<std::string> {
    if (!v.is_string()) return util::err(util::format("invalid type: {}, expected a string", json::describe(v)));
    return v.get<std::string>();
  };
  std::vector<std::string> out;
  if (params.is_array()) {
    // Only too few elements are an error; with two fields, a third element is ignored.
    if (params.size() < fields.size())
      return util::err(util::format("invalid length {}, expected {} with {} elements", params.size(), type,
                                    fields.size()));
    for (size_t i = 0; i < fields.size(); ++i) {
      auto value = text(params[i]);
      if (!value.ok()) return util::Err{std::move(value).error()};
      out.push_back(std::move(value).value());
    }
    return out;
  }
  if (!params.is_object())
    return util::err(util::format("invalid type: {}, expected {}", json::describe(params), type));
  // Going by field keeps the result in the order of `fields`: {"b":"2","a":"1"} read for a, b
  // gives "1", "2". The first field that is missing, repeated or not a string ends the call.
  for (std::string_view field : fields) {
    const Json* found = nullptr;
    // The scan goes on after a match, since that is how a second member of the same name is
    // noticed.
    for (const auto& [key, value] : params.items())
      if (key == field) {
        if (found) return util::err(util::format("duplicate field `{}`", field));
        found = &value;
      }
    if (!found) return util::err(util::format("missing field `{}`", field));
    auto value = text(*found);
    if (!value.ok()) return util::Err{std::move(value).error()};
    out.push_back(std::move(value).value());
  }
  return out;
}

}  // namespace holvik::ipc_socket
