#pragma once
// Command-line tools run in a terminal emulator window: the table of known
// terminals, the choice among them, and the wrapper script the terminal's
// shell runs (the sandbox command, then a red banner and a wait for Enter
// when the tool failed, so its last words stay readable).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace holvik::launcher {

struct TerminalRow {
  std::string_view name;
  std::vector<std::string_view> args;  // between the name and "sh"
};

// The ten rows; their order is the fallback order and detect_terminals'.
std::span<const TerminalRow> terminal_table();

inline constexpr char kNoTerminalText[] =
    "no terminal emulator found. Install kitty, alacritty, foot, or xterm (or set a preferred terminal in Advanced → "
    "Settings).";

// Every element in single quotes, each "'" written as '\'' ; invalid UTF-8
// replaced by U+FFFD; joined by single spaces.
std::string shell_command_line(const std::vector<std::string>& argv);

// The seven-line script: `command_line` (already quoted), then the exit
// banner. No newline after the last line.
std::string wrapper_script(std::string_view command_line);

struct TerminalCommand {
  std::filesystem::path program;  // the terminal's resolved path
  std::vector<std::string> argv;  // argv[0] is the name as chosen
  // Started over D-Bus activation: stop cannot rely on the terminal's own
  // process, only on the sandbox's.
  bool activated = false;
};

// Preferred terminal (a table name), then TERMINAL (a table name, else any
// program on PATH), then the table in order. `terminal_var` is TERMINAL's
// value, `path_var` the search path.
util::Result<TerminalCommand> build_terminal_command(std::string_view script,
                                                     const std::optional<std::string>& preferred,
                                                     const std::optional<std::string>& terminal_var,
                                                     std::string_view path_var);

// The table's names found on the search path, in table order.
std::vector<std::string> detect_terminals(std::string_view path_var);

}  // namespace holvik::launcher
