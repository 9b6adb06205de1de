#include "commands/dispatcher.hpp"

#include "commands/table.hpp"
#include "util/panic.hpp"
#include "util/runtime.hpp"

namespace holvik::commands {
namespace {

asio::awaitable<void> run_async(const CommandDef* def, std::shared_ptr<Call> call,
                                std::shared_ptr<Responder> responder) {
  // Worker threads run inside a panic boundary: a panic in the body surfaces
  // here as util::Panic after the crash report was written.
  std::optional<Json> rejection;
  try {
    Json value = co_await def->async(*call);
    responder->resolve(std::move(value));
    co_return;
  } catch (const CallError& e) {
    rejection = e.value;
  } catch (const util::Panic& p) {
    rejection = Json(util::format("command `{}` failed fatally: {}", call->name(), p.what()));
  } catch (const std::exception& e) {
    std::string text = util::detail::report_stray_exception(e.what());
    rejection = Json(util::format("command `{}` failed fatally: {}", call->name(), text));
  }
  responder->reject(std::move(*rejection));
}

}  // namespace

std::string command_not_found(std::string_view name) {
  return util::format("Command {} not found", name);
}

bool invoke_handler(Invocation& inv) {
  const CommandDef* def = find_command(inv.name);
  if (!def) return false;
  auto call = std::make_shared<Call>(inv.name, std::move(inv.args), inv.bytes_payload, inv.app);
  auto responder = inv.responder;
  if (def->sync) {
    Json value;
    try {
      value = def->sync(*call);
    } catch (const CallError& e) {
      responder->reject(e.value);
      return true;
    } catch (const util::Panic&) {
      throw;
    } catch (const std::exception& e) {
      // A stray exception is a bug: on the GUI thread that is fatal.
      util::panic(util::format("unexpected exception in command `{}`: {}", inv.name, e.what()));
    }
    responder->resolve(std::move(value));
    return true;
  }
  util::runtime::spawn(run_async(def, std::move(call), std::move(responder)));
  return true;
}

}  // namespace holvik::commands
