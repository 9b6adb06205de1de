#pragma once
// The desktop application's start-up: the crash hook, the application
// context built on its own thread, the shell, and the setup hook that
// registers the shared objects the commands take.
#include "shell/application.hpp"

namespace holvik::commands {

// The fixed description the shell is built from.
shell::AppConfig app_context();

// Runs the desktop application; does not return.
[[noreturn]] void run(int argc, char** argv);

// The setup hook: loads state, registers the shared objects in their fixed
// order, reports crashes of earlier runs, starts the local socket.
util::Result<void, shell::SetupFailure> setup(const shell::AppHandle& app);

}  // namespace holvik::commands
