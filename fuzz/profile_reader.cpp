// The profile reader and validation never crash or hang on any input, and
// whatever the reader accepts is written and read back to the same profile;
// the permission digest of an accepted profile is always computable.
// sources: src/profile/yaml_reader.cpp src/profile/yaml_writer.cpp src/profile/profile.cpp src/profile/loader.cpp src/profile/pattern.cpp src/profile/views.cpp src/state/read_file.cpp src/util/format.cpp src/util/text.cpp src/util/unique_fd.cpp src/util/strict_json.cpp
// packages: yaml-cpp re2
// seeds: src/profile/builtin
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile/loader.hpp"
#include "profile/views.hpp"
#include "profile/yaml.hpp"

using namespace holvik::profile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = yaml::read_profile(text);
  if (!read.ok()) {
    if (read.error().empty()) std::abort();
    return 0;
  }
  auto written = yaml::write_profile(read.value());
  if (!written.ok()) std::abort();
  auto again = yaml::read_profile(written.value());
  if (!again.ok() || !(again.value() == read.value())) std::abort();
  auto twice = yaml::write_profile(again.value());
  if (!twice.ok() || twice.value() != written.value()) std::abort();

  auto loaded = Profile::load_from_bytes(text);
  if (loaded.ok()) {
    if (!(loaded.value() == read.value())) std::abort();
    (void)json_of(digest_of(loaded.value())).dump();
  } else if (loader::error_text(loaded.error()).empty()) {
    std::abort();
  }
  return 0;
}
