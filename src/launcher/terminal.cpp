/*
 * Turns a wrapper script into the command line of a terminal window. The choice goes from the
 * caller's preference to TERMINAL and then the table, and a candidate that is not on the search
 * path gives way to the next. Quoting belongs to shell_command_line(), since wrapper_script() puts
 * its text into the script unchanged.
 */
#include "launcher/terminal.hpp"

#include "process/find.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace holvik::launcher {

namespace {

constexpr std::string_view kLogTarget = "holvik_desktop_lib::launcher";

const std::vector<TerminalRow>& rows() {
  // Never destroyed: launches on worker threads read it.
  static const std::vector<TerminalRow>& table = *new std::vector<TerminalRow>{
      {"kitty", {}},
      {"alacritty", {"-e"}},
      {"foot", {}},
      {"wezterm", {"start", "--"}},
      {"xterm", {"-e"}},
      {"urxvt", {"-e"}},
      {"st", {"-e"}},
      {"gnome-terminal", {"--wait", "--"}},
      {"konsole", {"-e"}},
      {"x-terminal-emulator", {"-e"}},
  };
  return table;
}

const TerminalRow* row_named(std::string_view name) {
  for (const auto& r : rows())
    if (r.name == name) return &r;
  return nullptr;
}

// Decided by name alone, without a look at the program; x-terminal-emulator may lead to any
// terminal.
bool is_activated(std::string_view name) {
  return name == "konsole" || name == "gnome-terminal" || name == "x-terminal-emulator";
}

std::optional<TerminalCommand> try_terminal(const TerminalRow& row, std::string_view script, std::string_view path_var) {
  auto found = process::find_on_path(row.name, path_var);
  if (!found) return std::nullopt;
  TerminalCommand cmd{*found, {std::string(row.name)}, is_activated(row.name)};
  for (auto a : row.args) cmd.argv.emplace_back(a);
  // The script stays one argument, so no quoting is needed here: wezterm gives wezterm, start, --,
  // sh, -c, SCRIPT.
  cmd.argv.insert(cmd.argv.end(), {"sh", "-c", std::string(script)});
  if (cmd.activated)
    util::log::warn(kLogTarget,
                    "using {} — its D-Bus activation means Stop/Pause may not reach the tool. Install kitty, "
                    "alacritty, foot, or xterm for reliable teardown.",
                    row.name);
  return cmd;
}

}  // namespace

std::span<const TerminalRow> terminal_table() { return rows(); }

std::string shell_command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& raw : argv) {
    // Each element adds at least its two quotes, so this is empty only before the first one, and
    // an empty argument still appears as ''.
    if (!out.empty()) out += ' ';
    out += '\'';
    for (char c : util::lossy_utf8(raw)) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

std::string wrapper_script(std::string_view command_line) {
  std::string s(command_line);
  // Saved at once, since the next command, the test itself included, overwrites $?.
  s += "\n__holvik_rc=$?";
  s += "\nif [ \"$__holvik_rc\" -ne 0 ]; then";
  s += "\n  printf '\\n\\033[1;31m=== holvik: process exited with code %s ===\\033[0m\\n' \"$__holvik_rc\"";
  s += "\n  printf 'Press Enter to close\u2026'";
  // After a failure the script ends with the status of read, not the command's.
  s += "\n  IFS= read -r __holvik_ignore";
  s += "\nfi";
  return s;
}

util::Result<TerminalCommand> build_terminal_command(std::string_view script,
                                                     const std::optional<std::string>& preferred,
                                                     const std::optional<std::string>& terminal_var,
                                                     std::string_view path_var) {
  if (preferred)
    if (const TerminalRow* row = row_named(*preferred))
      if (auto cmd = try_terminal(*row, script, path_var)) return std::move(*cmd);
  // An empty or non-UTF-8 value counts as unset.
  if (terminal_var && !terminal_var->empty() && util::is_valid_utf8(*terminal_var)) {
    const TerminalRow* row = row_named(*terminal_var);
    if (row)
      if (auto cmd = try_terminal(*row, script, path_var)) return std::move(*cmd);
    // Outside the table, -e is assumed and argv[0] is the resolved path: myterm may give
    // /usr/bin/myterm -e sh -c SCRIPT. A table name that was not found above is not found here
    // either.
    if (auto found = process::find_on_path(*terminal_var, path_var))
      return TerminalCommand{*found, {found->native(), "-e", "sh", "-c", std::string(script)}, false};
  }
  for (const auto& row : rows())
    if (auto cmd = try_terminal(row, script, path_var)) return std::move(*cmd);
  return util::err(kNoTerminalText);
}

std::vector<std::string> detect_terminals(std::string_view path_var) {
  std::vector<std::string> out;
  for (const auto& row : rows())
    if (process::find_on_path(row.name, path_var)) out.emplace_back(row.name);
  return out;
}

}  // namespace holvik::launcher
