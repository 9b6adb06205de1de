#pragma once
// The desktop application's front door: the crash hook, the application
// context built on its own thread, the shell, and the setup hook that
// registers the shared objects the commands take. The commands themselves
// (dispatcher, table, bodies) live in commands/; other front doors (the
// local socket) sit beside this one and share them.
#include "shell/application.hpp"

namespace holvik::app {

// The fixed description the shell is built from.
shell::AppConfig app_context();

// Runs the desktop application; does not return.
[[noreturn]] void run(int argc, char** argv);

// The setup hook: loads state, registers the shared objects in their fixed
// order, reports crashes of earlier runs, starts the local socket.
util::Result<void, shell::SetupFailure> setup(const shell::AppHandle& app);

}  // namespace holvik::app
