#pragma once
// The local socket's wire format: newline-delimited JSON, one request object
// per line and one reply object per line, in order.
//
// Everything here reads bytes a client controls, so it never throws, never
// trusts a size it did not check and keeps no state between lines. The
// reader is the strict JSON reader of the program's own files (invalid
// UTF-8, trailing data and deep nesting are refused); the server caps the
// line before it gets here.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace holvik::ipc_socket {

// Longest request line accepted, without its line end.
inline constexpr size_t kMaxLineBytes = 1024 * 1024;

inline constexpr char kAuthRequired[] = "authentication required: include a valid `token` in the request";

struct Request {
  std::optional<Json> id;  // a null id counts as absent
  std::string method;
  Json params;             // null when absent
  std::string token;       // empty when absent
};

// Exactly one of ok and err is set.
struct Response {
  std::optional<Json> id;
  std::optional<Json> ok;
  std::optional<std::string> err;

  static Response success(std::optional<Json> id, Json value) { return {std::move(id), std::move(value), {}}; }
  static Response failure(std::optional<Json> id, std::string text) { return {std::move(id), {}, std::move(text)}; }
};

// One line (without its line end) as a request: an object with the members
// id, method, params and token (unknown members ignored), or an array of
// those values in that order (at least id and method). The error is the
// reader's description, with line and column.
util::Result<Request> parse_request(std::string_view line);

// "parse error: {}" without an id, for a line that is not a request.
Response parse_failure(const std::string& description);

// The reply as compact JSON and one LF. Members in the order id, ok, err;
// inside ok every object lists its keys in ascending byte order.
std::string render_response(const Response& response);

// Compares every byte once the lengths match, so that the time taken does
// not tell how much of a guess was right.
bool token_matches(std::string_view given, std::string_view expected);

// Reads a method's parameters: an object holding the named text members
// (unknown ones ignored) or an array of their values in order. The texts
// come back in the order of `fields`. Errors carry no line or column:
// "invalid type: null, expected struct ShieldParams", "missing field `x`",
// "invalid length 1, expected struct ShieldParams with 2 elements".
util::Result<std::vector<std::string>> read_params(const Json& params, std::string_view type,
                                                   std::initializer_list<std::string_view> fields);

}  // namespace holvik::ipc_socket
