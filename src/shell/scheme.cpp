#include "shell/scheme.hpp"

#include "shell/bridge.hpp"
#include "shell/embedded_assets.hpp"

namespace holvik::shell {
namespace {
SchemeAnswer plain(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text)};
}
}  // namespace

SchemeAnswer answer_scheme_request(std::string_view method, std::string_view uri) {
  bool head = method == "HEAD";
  if (!method.empty() && method != "GET" && !head) return plain(405, "method not allowed\n");
  // The path starts right after the origin; anything else there (a port,
  // another host) is not ours.
  constexpr std::string_view origin = bridge::kOrigin;
  if (uri.substr(0, origin.size()) != origin || uri.size() == origin.size() ||
      uri[origin.size()] != '/')
    return plain(404, "not found\n");
  std::string_view key = strip_query_and_fragment(uri.substr(origin.size()));
  auto bytes = embedded_file(key);
  std::string_view type = content_type_for(key);
  if (!bytes || type.empty()) return plain(404, "not found\n");
  // Text is UTF-8; a font is bytes and takes no charset.
  SchemeAnswer a{200, type.starts_with("text/") ? std::string(type) + "; charset=utf-8" : std::string(type), {}};
  if (!head) a.body = std::move(*bytes);
  return a;
}

}  // namespace holvik::shell
