#pragma once
// The web-view application shell: one GtkApplication with one window showing
// the embedded page, the page's bridge to the command dispatcher, events back
// to the page, and the folder dialog. This header is the whole surface the
// rest of the program uses to start it.
#include <functional>
#include <string>

#include "shell/app_handle.hpp"
#include "shell/invocation.hpp"
#include "util/result.hpp"

namespace holvik::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string start_page;  // key of the embedded start page, e.g. "/index.html"
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

struct AppConfig {
  std::string app_id;      // "dev.holvik.desktop"
  std::string name;        // "holvik-desktop"
  std::string version;     // "0.0.3-alpha"
  std::string description;
  WindowConfig window;
  bool automation = false;  // honoured only in builds with HOLVIK_AUTOMATION
};

// A failed setup: exit_status 0 makes it fatal ("Failed to setup app: {}",
// crash report, status 101); any other status prints the message on standard
// error and ends the process quietly with that status.
struct SetupFailure {
  std::string message;
  int exit_status = 0;
};
using SetupHook = std::function<util::Result<void, SetupFailure>(const AppHandle&)>;
using InvokeHandler = std::function<bool(Invocation&)>;

// Runs the application on the calling (main) thread until its window closes,
// and answers the exit status. The setup hook runs once on the GUI thread
// after the window exists and before the page loads or any call is served.
int run_application(const AppConfig& config, SetupHook setup, InvokeHandler dispatcher);

}  // namespace holvik::shell
