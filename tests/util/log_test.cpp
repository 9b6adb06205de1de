// The standard sink's line: one line per diagnostic, whatever a tool or a
// file put into the message.
#include <gtest/gtest.h>

#include <string>

#include "util/log.hpp"

namespace holvik::util::log {
namespace {

TEST(StandardLine, ShowsTheLevelTargetAndMessage) {
  EXPECT_EQ(standard_line(Level::Warn, "holvik_desktop_lib::launcher", "scope failed: no bus"),
            "holvik-desktop: warning: holvik_desktop_lib::launcher: scope failed: no bus");
  EXPECT_EQ(standard_line(Level::Info, "t", "m"), "holvik-desktop: info: t: m");
}

TEST(StandardLine, EscapesWhatCouldForgeOrHideALine) {
  struct Row {
    std::string message;
    std::string shown;
  } rows[] = {
      {"a\nholvik-desktop: warning: forged", "a\\x0aholvik-desktop: warning: forged"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"back\rover", "back\\x0dover"},
      {"tab\there", "tab\\x09here"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b" "31m", "c1 \\u009b31m"},
      {"file \xe2\x80\xae" "txt.exe", "file \\u202etxt.exe"},
      {"isolate \xe2\x81\xa6x\xe2\x81\xa9 lrm \xe2\x80\x8e", "isolate \\u2066x\\u2069 lrm \\u200e"},
      {"bad \xff utf8", "bad \xef\xbf\xbd utf8"},
      {"kept: é ✓ 😀", "kept: é ✓ 😀"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(standard_line(Level::Warn, "t", row.message), "holvik-desktop: warning: t: " + row.shown)
        << row.message;
  // The target goes through the same escaping as the message.
  EXPECT_EQ(standard_line(Level::Warn, "t\x1b", "m"), "holvik-desktop: warning: t\\x1b: m");
}

TEST(StandardLine, ALongMessageIsCutOnACharacter) {
  std::string message(3 * kMaxLine, 'a');
  // Two letters give way to the two bytes of é, so the size stays 3 * kMaxLine and an é starts at
  // 1, 4, 7 and so on.
  for (size_t i = 1; i < message.size(); i += 3) message.replace(i, 2, "é");
  std::string line = standard_line(Level::Warn, "t", message);
  EXPECT_LE(line.size(), kMaxLine);
  EXPECT_NE(line.find("bytes more)"), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Still valid UTF-8 where it was cut.
  const std::string head = line.substr(0, line.find("…"));
  // 0xC3 is the first byte of é, so a head ending in it would have been cut between the two.
  EXPECT_NE(static_cast<unsigned char>(head.back()), 0xC3);
}

}  // namespace
}  // namespace holvik::util::log
