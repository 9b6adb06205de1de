#pragma once
// The logging facade: levels warn and info, addressed by a target such as
// "holvik_desktop_lib::launcher". The application installs the standard
// sink at start-up (warnings to standard error, and to the journal where
// standard error is the journal); tests may install their own.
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

// One diagnostic as the standard sink prints it, without the newline:
// "holvik-desktop: warning: <target>: <message>". Messages carry text from
// tools and files, so control characters, C1 controls and bidi marks are
// shown escaped (\x1b, \u202e), invalid UTF-8 as U+FFFD, and a message is
// cut to kMaxLine bytes.
inline constexpr size_t kMaxLine = 8192;
std::string standard_line(Level level, std::string_view target, std::string_view message);

// Installs the standard sink: warnings always; info too when HOLVIK_LOG is
// "info". Each diagnostic is one write of one line to standard error; when
// standard error is connected to the systemd journal, it is sent there as a
// structured entry with its priority instead (SYSLOG_IDENTIFIER
// holvik-desktop, HOLVIK_TARGET the target).
void install_standard_sink();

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
