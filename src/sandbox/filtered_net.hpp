#pragma once
// The filtered-network helper: the same executable started with
// "--holvik-filtered-launch" and the path of a hand-off file.
#include <optional>
#include <string>

#include "util/result.hpp"

namespace holvik::sandbox::filtered_net {

inline constexpr const char kHelperSwitch[] = "--holvik-filtered-launch";

// None when the first argument is not the helper switch (the desktop
// application starts); otherwise the helper's exit status: its own, 1 after
// it failed, 2 when no hand-off path follows the switch.
std::optional<int> run_helper_from_args(int argc, char** argv);

// Runs the helper for one hand-off file: the exit status, or an error text.
util::Result<int> run_helper_inner(const std::string& spec_path);

}  // namespace holvik::sandbox::filtered_net
