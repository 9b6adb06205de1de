#pragma once
// The page files, stored Brotli-compressed in the executable, and the raw
// 32x32 RGBA window icon.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace holvik::shell {

struct EmbeddedInfo {
  std::string_view key;
  size_t stored_size;
  size_t raw_size;
};

// The decompressed bytes for a key such as "/index.html"; empty for an
// unknown key. Every call decompresses afresh: nothing is cached.
std::optional<std::string> embedded_file(std::string_view key);
// "text/html", "text/css", "text/javascript" by extension; empty when unknown.
std::string_view content_type_for(std::string_view key);
// Cuts the query and fragment from a request path.
std::string_view strip_query_and_fragment(std::string_view path);
size_t embedded_count();
EmbeddedInfo embedded_info(size_t index);
// 32 * 32 * 4 bytes.
const unsigned char* window_icon_rgba();

}  // namespace holvik::shell
