/*
 * Converts between `ToolUi` and its words, and works out the launch settings that a profile may
 * leave unset.
 */
#include "profile/profile.hpp"

namespace holvik::profile {

std::string_view tool_ui_word(ToolUi ui) {
  switch (ui) {
    case ToolUi::Cli: return "cli";
    case ToolUi::Gui: return "gui";
    case ToolUi::Web: return "web";
  }
  return "cli";
}

std::optional<ToolUi> parse_tool_ui(std::string_view word) {
  if (word == "cli") return ToolUi::Cli;
  if (word == "gui") return ToolUi::Gui;
  if (word == "web") return ToolUi::Web;
  return std::nullopt;
}

ToolUi Launch::effective_ui() const {
  // An explicit value wins even where it disagrees with `cli_tool`.
  if (ui) return *ui;
  return cli_tool ? ToolUi::Cli : ToolUi::Gui;
}

bool Launch::effective_single_instance() const {
  if (single_instance) return *single_instance;
  // Only the presence of a port counts, not its number.
  return web_port.has_value();
}

}  // namespace holvik::profile
