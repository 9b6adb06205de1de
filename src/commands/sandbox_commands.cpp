#include "commands/sandbox_commands.hpp"

#include "async/blocking.hpp"
#include "sandbox/nested_namespaces.hpp"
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
// The first answer mounts a trial overlay (a fork and a mount namespace):
// off the window's thread as well; later ones are remembered.
asio::awaitable<Json> sandbox_supports_overlay(Call&) {
  auto support = [] { return sandbox::nested::mirror_support(); };
  co_return Json((co_await async::on_blocking_pool(support)).ok());
}
asio::awaitable<Json> sandbox_overlay_support(Call&) {
  auto check = [] { return sandbox::nested::mirror_support(); };
  auto support = co_await async::on_blocking_pool(check);
  Json v = Json::object();
  v["supported"] = support.ok();
  if (!support.ok()) v["reason"] = support.error();
  co_return v;
}

}  // namespace holvik::commands
