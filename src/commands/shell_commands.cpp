#include <asio/steady_timer.hpp>

#include "commands/handlers.hpp"
#include "shell/shell_info.hpp"
#include "util/version.hpp"

namespace holvik::commands {

Json build_info(Call&) {
  return Json(util::format("holvik-desktop {} — {} {}", kVersion, shell::shell_name(),
                           shell::shell_version()));
}

Json holvik_core_probe(Call&) {
  return Json(util::format("holvik-core linked ({} at ../holvik-source/core)", kVersion));
}

#ifdef HOLVIK_AUTOMATION
asio::awaitable<Json> automation_emit_burst(Call& call) {
  // With a payload, that payload (once unless a count is given); without,
  // a numbered burst of 50.
  auto payload = call.opt_value("payload");
  auto count = call.opt_u32("count").value_or(payload ? 1 : 50);
  auto name = call.opt_text("event").value_or("holvik://automation-burst");
  for (uint32_t i = 0; i < count; ++i) (void)call.app().emit(name, payload ? *payload : Json(i));
  co_return Json(count);
}
#endif

}  // namespace holvik::commands
