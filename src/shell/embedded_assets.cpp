/*
 * Finds page files in a generated table and unpacks them on request. A lookup scans the table for
 * an exact key, so a request path must lose its query and fragment first. The table is only read,
 * so calls share no mutable state.
 */
#include "shell/embedded_assets.hpp"

#include <brotli/decode.h>

#include <cstring>

namespace holvik::shell {
namespace generated {
struct EmbeddedFile {
  const char* key;
  const unsigned char* data;
  std::size_t stored_size;
  std::size_t raw_size;
};
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
extern const unsigned char* const kWindowIconPtr;
}  // namespace generated

std::optional<std::string> embedded_file(std::string_view key) {
  for (size_t i = 0; i < generated::kFileCount; ++i) {
    const auto& f = generated::kFiles[i];
    if (key != f.key) continue;
    // The table's raw size fixes the buffer; a stream that fails or unpacks to another length
    // gives nullopt, just like an unknown key.
    std::string out(f.raw_size, '\0');
    size_t out_size = out.size();
    if (BrotliDecoderDecompress(f.stored_size, f.data, &out_size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != f.raw_size)
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
  // Without the size check a short key would wrap the subtraction and make substr throw.
  auto ends = [&](std::string_view s) { return key.size() >= s.size() && key.substr(key.size() - s.size()) == s; };
  if (ends(".html")) return "text/html";
  if (ends(".css")) return "text/css";
  if (ends(".js")) return "text/javascript";
  if (ends(".ttf")) return "font/ttf";
  return {};
}

std::string_view strip_query_and_fragment(std::string_view path) {
  size_t cut = path.find_first_of("?#");
  return cut == std::string_view::npos ? path : path.substr(0, cut);
}

size_t embedded_count() { return generated::kFileCount; }

EmbeddedInfo embedded_info(size_t index) {
  // Unchecked: index must be below embedded_count().
  const auto& f = generated::kFiles[index];
  return {f.key, f.stored_size, f.raw_size};
}

const unsigned char* window_icon_rgba() { return generated::kWindowIconPtr; }

}  // namespace holvik::shell
