// The strict JSON reader never crashes on any input, and whatever it
// accepts prints and reads back to the same document.
// sources: src/util/strict_json.cpp src/util/format.cpp src/util/text.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = holvik::util::json::parse(text);
  if (!doc.ok()) return 0;
  std::string printed = holvik::util::json::pretty(doc->root());
  auto again = holvik::util::json::parse(printed);
  if (!again.ok() || holvik::util::json::pretty(again->root()) != printed) std::abort();
  return 0;
}
