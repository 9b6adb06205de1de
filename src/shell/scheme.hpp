#pragma once
// Serving the embedded page files on the "holvik" scheme, decided without
// the web view: only host "localhost" (no port, no user info), only GET and
// HEAD, only the keys of the embedded table. The files are served as they
// were built: no policy header is added and nothing in them is rewritten.
#include <string>
#include <string_view>

namespace holvik::shell {

struct SchemeAnswer {
  int status = 200;
  std::string content_type;  // with "; charset=utf-8"
  std::string body;          // empty for HEAD
};

// method may be empty when the engine does not say; that counts as GET.
SchemeAnswer answer_scheme_request(std::string_view method, std::string_view uri);

}  // namespace holvik::shell
