#include "commands/sandbox_commands.hpp"

#include "async/blocking.hpp"
#include "sandbox/probe.hpp"
#include "sandbox/probe_shared.hpp"

namespace holvik::commands {

namespace bw = sandbox::bubblewrap;

// Each probe starts a sandbox: never on the window's thread.
asio::awaitable<Json> sandbox_probe(Call&) {
  auto probe = [] { return bw::shared_probe_bwrap(); };
  co_return Json(bw::probe_line(co_await async::on_blocking_pool(probe)));
}
asio::awaitable<Json> sandbox_probe_detail(Call&) {
  auto probe = [] { return bw::shared_probe_bwrap(); };
  co_return bw::probe_json(co_await async::on_blocking_pool(probe));
}
Json sandbox_supports_overlay(Call&) { return Json(bw::bwrap_supports_overlay()); }

}  // namespace holvik::commands
