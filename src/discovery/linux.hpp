#pragma once
// Finding a tool's files on a Linux host: executables on search paths and
// PATH, desktop entries in the five application directories, and the
// program a desktop entry starts.
//
// Only absolute places are searched: a search path, PATH entry or program
// name that would resolve against the working directory is passed over, so
// what is found never depends on where the application was started from.
// Desktop entries are read only when they are regular files under a size
// cap (a FIFO or a link to /dev/zero is passed over).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "discovery/host.hpp"
#include "profile/profile.hpp"

namespace holvik::discovery::linux {

// Desktop entries and shell files are a few KiB; anything larger is not one.
inline constexpr size_t kMaxEntryBytes = 1u << 20;

// "~/x" is HOME joined with x and "~" alone is HOME; every other text, and
// every text while HOME is unset, stays as it is.
std::filesystem::path expand_tilde(const Host& host, std::string_view path);

// The program of a desktop entry's first Exec line in its [Desktop Entry]
// section: the first token that is not "env", a field code or a variable
// assignment; an absolute program must be a regular file, any other is
// looked up on PATH.
std::optional<std::filesystem::path> parse_exec(const Host& host, const std::filesystem::path& entry);

// The profile's desktop entry and its program: the named desktop_file in the
// application directories first, then any *.desktop entry whose program's
// file name is one of the profile's binary names.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> lookup_desktop_entry(
    const Host& host, const profile::Profile& profile);

}  // namespace holvik::discovery::linux
