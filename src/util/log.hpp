#pragma once
// The logging facade: levels warn and info, addressed by a target such as
// "holvik_desktop_lib::launcher". No sink is installed by the application, so
// diagnostics are dropped; tests (or a debugging session) may install one.
#include <functional>
#include <string>
#include <string_view>

#include "util/format.hpp"

namespace holvik::util::log {

enum class Level { Warn, Info };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink (empty function: silent). Thread-safe.
void set_sink(Sink sink);
bool enabled();
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void warn(std::string_view target, std::string_view fmt, const Args&... args) {
  if (enabled()) write(Level::Warn, target, util::format(fmt, args...));
}
template <class... Args>
void info(std::string_view target, std::string_view fmt, const Args&... args) {
  if (enabled()) write(Level::Info, target, util::format(fmt, args...));
}

inline constexpr std::string_view kLib = "holvik_desktop_lib";

}  // namespace holvik::util::log
