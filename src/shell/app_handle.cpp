/*
 * Forwards calls to a Host and keeps a registry of shared objects keyed by type. Copies of a
 * handle point at one Core, so an object registered through one is found through the others.
 * Without a host, emit reports an error, while the other forwarding calls do nothing or answer
 * false.
 */
#include "shell/app_handle.hpp"

#include <map>
#include <mutex>

#include "util/format.hpp"
#include "util/panic.hpp"

namespace holvik::shell {

// The mutex guards states alone; host is set in the constructor and only read afterwards, so it is
// used without the lock.
struct AppHandle::Core {
  std::shared_ptr<Host> host;
  std::mutex mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;
};

AppHandle::AppHandle(std::shared_ptr<Host> host) : core_(std::make_shared<Core>()) {
  core_->host = std::move(host);
}

bool AppHandle::valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

util::Status AppHandle::emit(std::string_view event, const Json& payload) const {
  if (!valid_event_name(event)) return util::err(util::format("invalid event name `{}`", event));
  std::string json;
  try {
    // Invalid UTF-8 in a string becomes U+FFFD here instead of throwing.
    json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return util::err(util::format("event payload: {}", e.what()));
  }
  auto host = core_->host;
  if (!host) return util::err("no window to deliver events to");
  if (host->on_gui_thread()) return host->deliver_event(std::string(event), json);
  // The closure owns its copies, as it may run after emit has returned; the status of that later
  // delivery is dropped.
  host->post_to_gui([host, name = std::string(event), json = std::move(json)] {
    (void)host->deliver_event(name, json);
  });
  return {};
}

void AppHandle::run_on_gui(std::function<void()> fn) const {
  if (core_->host) core_->host->post_to_gui(std::move(fn));
}

bool AppHandle::on_gui_thread() const { return core_->host && core_->host->on_gui_thread(); }

void AppHandle::restart() const {
  if (core_->host) core_->host->restart();
}

void AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> object) const {
  std::lock_guard lock(core_->mutex);
  if (!core_->states.emplace(type, std::move(object)).second)
    util::panic(util::format("state for {} registered twice", type.name()));
}

// Matches the exact registered type, so an object managed as a derived class is not found by its
// base. The returned pointer shares ownership and stays valid after the lock is released.
std::shared_ptr<void> AppHandle::lookup_erased(std::type_index type) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

}  // namespace holvik::shell
