#pragma once
// The application handle: what the rest of the program sees of the web-view
// shell. It emits events to the page, hands work to the GUI thread, holds the
// shared state objects registered at start-up, and restarts the application.
// No GTK or WebKit type appears here, so tests drive it with a recording Host.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include "util/json.hpp"
#include "util/result.hpp"

namespace holvik::shell {


// The GUI side, implemented by the WebKit shell (and by test hosts).
class Host {
 public:
  virtual ~Host() = default;
  // Runs fn on the GUI thread; calls from any threads run in posting order.
  virtual void post_to_gui(std::function<void()> fn) = 0;
  virtual bool on_gui_thread() const = 0;
  // Delivers an event to the listeners the page holds now. GUI thread only.
  virtual util::Status deliver_event(const std::string& name, const std::string& payload_json) = 0;
  // Starts the program anew and ends this process.
  virtual void restart() = 0;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Host> host);

  // Serialises the payload and delivers the event; from a worker thread the
  // delivery is handed to the GUI thread and reported as sent.
  util::Status emit(std::string_view event, const Json& payload) const;
  void run_on_gui(std::function<void()> fn) const;
  bool on_gui_thread() const;
  void restart() const;

  // Shared objects, one per type. Registering a type twice is a panic.
  template <class T>
  void manage(std::shared_ptr<T> object) const {
    manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(object)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(lookup_erased(typeid(T)));
  }

  static bool valid_event_name(std::string_view name);

 private:
  struct Core;
  void manage_erased(std::type_index type, std::shared_ptr<void> object) const;
  std::shared_ptr<void> lookup_erased(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

}  // namespace holvik::shell
