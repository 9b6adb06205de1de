#pragma once
// Template part of panic.hpp.
namespace holvik::util {

namespace detail {
// Reports a stray exception as a panic without leaving the boundary.
std::string report_stray_exception(const char* what) noexcept;
}

template <class Fn>
bool run_catching_panic(Fn&& fn, std::string* error_text) {
  PanicBoundary boundary;
  try {
    fn();
    return true;
  } catch (const Panic& p) {
    if (error_text) *error_text = p.what();
  } catch (const std::exception& e) {
    std::string text = detail::report_stray_exception(e.what());
    if (error_text) *error_text = std::move(text);
  }
  return false;
}

}  // namespace holvik::util
