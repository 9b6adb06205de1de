// The local socket's request reader never crashes on any line a client can
// send; every request it accepts has a method, and every reply it could
// lead to renders as one line of JSON that reads back.
// sources: src/ipc_socket/protocol.cpp src/util/strict_json.cpp src/util/format.cpp src/util/text.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipc_socket/protocol.hpp"

namespace ipc = holvik::ipc_socket;

namespace {
void check_renders(const ipc::Response& response) {
  std::string line = ipc::render_response(response);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  line.pop_back();
  if (!holvik::util::json::parse(line).ok()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = ipc::parse_request(line);
  if (!request.ok()) {
    check_renders(ipc::parse_failure(request.error()));
    return 0;
  }
  const ipc::Request& r = request.value();
  if (r.id && r.id->is_null()) std::abort();
  // The request's own values come back in replies: its id, its params as
  // an ok value (keys sorted on the way), and the parameter reader's text.
  check_renders(ipc::Response::success(r.id, r.params));
  auto params = ipc::read_params(r.params, "struct ShieldParams", {"profile_id", "workspace_path"});
  if (params.ok() && params.value().size() != 2) std::abort();
  check_renders(ipc::Response::failure(r.id, params.ok() ? r.method : params.error()));
  (void)ipc::token_matches(r.token, "0123456789abcdef0123456789abcdef");
  return 0;
}
