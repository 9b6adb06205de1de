#include "commands/sandbox_commands.hpp"

#include "sandbox/probe.hpp"

namespace holvik::commands {

namespace bw = sandbox::bubblewrap;

Json sandbox_probe(Call&) { return Json(bw::probe_line(bw::probe_bwrap())); }
Json sandbox_probe_detail(Call&) { return bw::probe_json(bw::probe_bwrap()); }
Json sandbox_supports_overlay(Call&) { return Json(bw::bwrap_supports_overlay()); }

}  // namespace holvik::commands
