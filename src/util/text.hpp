#pragma once
// Text and path helpers shared by every module.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace holvik::util {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// A name written by someone else (a file a sandboxed tool made), for one
// line of a text we show: invalid UTF-8 as U+FFFD, a line feed as "⏎",
// every other control character, bidirectional mark, invisible format
// character and line or paragraph separator as "\u" and its four or more
// hex digits, and a name longer than `max_units` shown units cut in the
// middle with "…". It cannot start a new line, reorder the text around it
// or pass for another name's ending.
std::string shown_name(std::string_view bytes, size_t max_units = 160);

// Unicode white space (the White_Space property).
bool is_unicode_white_space(char32_t c);

// Removes leading and trailing Unicode white space.
std::string trim_unicode(std::string_view text);

// The pieces between runs of Unicode white space, none empty. Invalid UTF-8
// is not white space.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// Path equality component by component: repeated and trailing separators and
// inner "." components do not count, ".." is not resolved, no symbolic links
// are followed, bytes compare exactly.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The value of an environment variable, or empty when it is unset.
std::string env_or_empty(const char* name);

}  // namespace holvik::util
