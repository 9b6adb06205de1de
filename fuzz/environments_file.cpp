// The environments-file reader never crashes or leaks on any input, and
// whatever it accepts is written, read back to the same records, and written
// again to the same bytes.
// sources: src/environment/environment.cpp src/util/strict_json.cpp src/util/format.cpp src/util/text.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "uuid_with_panic.hpp"

#include "environment/environment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace holvik::environment;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_environments_file(text);
  if (!parsed.ok()) return 0;
  auto written = write_environments_file(parsed.value());
  // The reader only accepts UTF-8, so everything it gives can be written.
  if (!written.ok()) std::abort();
  auto again = parse_environments_file(written.value());
  if (!again.ok() || again.value() != parsed.value()) std::abort();
  auto rewritten = write_environments_file(again.value());
  if (!rewritten.ok() || rewritten.value() != written.value()) std::abort();
  return 0;
}
