#pragma once
// format("a {} b {}", x, y): replaces each "{}" in turn with the next argument.
// The system's messages are written with "{}" placeholders; this keeps them
// verbatim in the code. "{{" and "}}" stand for literal braces.
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace holvik::util {

namespace detail {
template <class T>
void append_arg(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    out += v.string();
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += std::to_string(v);
  } else {
    std::ostringstream s;
    s << v;
    out += s.str();
  }
}

// Copies text up to the next "{}" (unescaping doubled braces); returns the
// position after the placeholder, or npos when there is none.
size_t copy_until_placeholder(std::string& out, std::string_view fmt, size_t pos);
}  // namespace detail

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(args));
  size_t pos = 0;
  [[maybe_unused]] auto one = [&](const auto& a) {
    size_t next = detail::copy_until_placeholder(out, fmt, pos);
    if (next == std::string_view::npos) {
      pos = fmt.size();
      return;
    }
    detail::append_arg(out, a);
    pos = next;
  };
  (one(args), ...);
  if (pos < fmt.size()) detail::copy_until_placeholder(out, fmt, pos);
  return out;
}

}  // namespace holvik::util
