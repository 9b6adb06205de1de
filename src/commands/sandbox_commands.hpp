#pragma once
// Bodies of the sandbox probe commands.
#include "commands/call.hpp"

namespace holvik::commands {

Json sandbox_probe(Call&);
Json sandbox_probe_detail(Call&);
Json sandbox_supports_overlay(Call&);
// {"supported": bool, "reason": why not (only when not)}.
Json sandbox_overlay_support(Call&);

}  // namespace holvik::commands
