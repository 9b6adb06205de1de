// The UUID code and the panic path it links, for fuzz targets. The panic
// path takes a std::source_location; clang 14 with this libstdc++ has none,
// so the fuzz build gets a stand-in.
#pragma once
#include <cstdint>
#include <version>

#ifndef __cpp_lib_source_location
namespace std {
struct source_location {
  static constexpr source_location current() noexcept { return {}; }
  constexpr uint_least32_t line() const noexcept { return 0; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return "?"; }
  constexpr const char* function_name() const noexcept { return "?"; }
};
}  // namespace std
#endif
#include "util/panic.cpp"
#include "util/uuid.cpp"
