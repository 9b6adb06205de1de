/*
 * Passes diagnostics to one replaceable sink and provides the standard one. write copies the sink
 * pointer under the mutex and calls the sink outside it, while an atomic flag lets callers skip
 * formatting when no sink is set. The standard sink builds one escaped, bounded line and sends it
 * to the journal or to standard error.
 */
#include "util/log.hpp"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::util::log {
namespace {
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;
std::atomic<bool> g_enabled{false};
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  g_enabled = static_cast<bool>(g_sink);
}

bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  // The lock is already released, so a sink may itself log or replace the sink without deadlock.
  // The shared pointer keeps a replaced sink alive until this call returns, but calls from several
  // threads may overlap.
  if (sink) (*sink)(level, target, message);
}

namespace {
// Line feeds are included, so a message cannot spread over several lines or imitate another entry.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Appends `text` (valid UTF-8) with the code points above escaped.
void append_escaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte alone and the following bytes are read without a bounds
    // check, so the text must be valid UTF-8; standard_line passes it through lossy_utf8 first.
    // For four-byte characters `c` stays the lead byte, 0xF0 or above, which is not in the escaped
    // set, so they are copied unchanged.
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = lead;
    if (len == 2) c = ((lead & 0x1F) << 6) | (text[i + 1] & 0x3F);
    if (len == 3) c = ((lead & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
    if (shown_escaped(c)) {
      char code[8];
      std::snprintf(code, sizeof code, c < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
      out += code;
    } else
      out.append(text.substr(i, len));
    i += len;
  }
}

}  // namespace

std::string standard_line(Level level, std::string_view target, std::string_view message) {
  std::string line = level == Level::Warn ? "holvik-desktop: warning: " : "holvik-desktop: info: ";
  append_escaped(line, util::lossy_utf8(target));
  line += ": ";
  append_escaped(line, util::lossy_utf8(message));
  if (line.size() > kMaxLine) {
    // Cut on a character boundary.
    size_t cut = kMaxLine - 40;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    const size_t dropped = line.size() - cut;
    line.resize(cut);
    line += util::format("… ({} bytes more)", dropped);
  }
  return line;
}

void install_standard_sink() {
  const char* wanted = std::getenv("HOLVIK_LOG");
  const bool with_info = wanted != nullptr && std::string_view(wanted) == "info";
  // Asked once: a process's standard error does not change its kind.
  const bool journal = g_log_writer_is_journald(STDERR_FILENO) != FALSE;
  set_sink([with_info, journal](Level level, std::string_view target, std::string_view message) {
    if (level == Level::Info && !with_info) return;
    std::string line = standard_line(level, target, message);
    if (journal) {
      const std::string escaped_target = util::lossy_utf8(target);
      const GLogField fields[] = {
          {"MESSAGE", line.c_str(), -1},
          {"PRIORITY", level == Level::Warn ? "4" : "6", -1},
          {"SYSLOG_IDENTIFIER", "holvik-desktop", -1},
          {"HOLVIK_TARGET", escaped_target.c_str(), -1},
      };
      const GLogLevelFlags flags = level == Level::Warn ? G_LOG_LEVEL_WARNING : G_LOG_LEVEL_INFO;
      // If the journal does not take the entry, the line falls through to standard error.
      if (g_log_writer_journald(flags, fields, G_N_ELEMENTS(fields), nullptr) == G_LOG_WRITER_HANDLED) return;
    }
    line += '\n';
    util::write_fully(STDERR_FILENO, line);
  });
}

}  // namespace holvik::util::log
