#pragma once
// The YAML form of a profile.
//
// Profile texts come from the user's configuration directory and from the
// page, so the reader treats them as hostile: at most kMaxProfileBytes, UTF-8
// without NUL characters (neither raw nor escaped: a NUL cuts a path short
// in the sandbox's argument vector), exactly one document, nesting at most
// kMaxYamlDepth levels and kMaxYamlNodes values, aliases shared instead of
// copied. Types follow the YAML core schema and are decided by the text as
// written: a quoted "8888" is a string, not a port, and `yes` is a string,
// not a boolean. Any scalar may stand where a text is expected; a null there
// counts as a missing field, since an empty name or path is never what the
// author meant.
//
// Every message names its place as " at line {} column {}".
#include <string>
#include <string_view>

#include "profile/profile.hpp"
#include "util/result.hpp"

namespace holvik::profile::yaml {

inline constexpr size_t kMaxYamlDepth = 64;
inline constexpr size_t kMaxYamlNodes = 100000;

// YAML text → Profile (always user-authored), or the first fault's message:
// "missing field `x`", "duplicate field `x`", "invalid type: {found},
// expected {what}", "invalid value: integer `{}`, expected u16",
// "unknown variant `x`, expected one of `cli`, `gui`, `web`", or the
// parser's own message for malformed, empty or multi-document text.
util::Result<Profile, std::string> read_profile(std::string_view text);

// Profile → one block-style YAML document: keys in declaration order, absent
// optional values as null (web_port, web_url_template and single_instance
// are left out instead), every text double-quoted so that it reads back as
// the same text. Fails only for a text that is not UTF-8 or holds a NUL.
util::Result<std::string, std::string> write_profile(const Profile& profile);

}  // namespace holvik::profile::yaml
