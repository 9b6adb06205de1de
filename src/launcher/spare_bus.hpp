#pragma once
// When the session bus proxy that the next graphical or web launch takes
// is started (see sandbox::dbus_proxy::spare): once launches have been
// quiet for a while after one that used a bus. Started at once, it would
// load beside the sandbox that launch has just begun, whose tool still
// waits for bubblewrap's set-up: work beside that set-up slows it as much
// as the proxy's start within the launch did.
#include <chrono>

namespace holvik::launcher::spare_bus {

inline constexpr std::chrono::milliseconds kQuietBeforeStart{250};

// Held by each launch while it runs. When the last one ends and one of them
// used a session bus, the proxy is started once no launch has begun for
// kQuietBeforeStart (on the blocking pool).
class InFlight {
 public:
  InFlight();
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  void used_bus() { used_bus_ = true; }

 private:
  bool used_bus_ = false;
};

}  // namespace holvik::launcher::spare_bus
