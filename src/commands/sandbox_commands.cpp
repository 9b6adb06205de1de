#include "commands/sandbox_commands.hpp"

#include "sandbox/nested_namespaces.hpp"
#include "sandbox/probe.hpp"

namespace holvik::commands {

namespace bw = sandbox::bubblewrap;

Json sandbox_probe(Call&) { return Json(bw::probe_line(bw::probe_bwrap())); }
Json sandbox_probe_detail(Call&) { return bw::probe_json(bw::probe_bwrap()); }
Json sandbox_supports_overlay(Call&) { return Json(sandbox::nested::mirror_support().ok()); }
Json sandbox_overlay_support(Call&) {
  auto support = sandbox::nested::mirror_support();
  Json v = Json::object();
  v["supported"] = support.ok();
  if (!support.ok()) v["reason"] = support.error();
  return v;
}

}  // namespace holvik::commands
