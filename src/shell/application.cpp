#include "shell/application.hpp"

namespace holvik::shell {
int run_application(const AppConfig&, SetupHook, InvokeHandler) { return 1; }
}  // namespace holvik::shell
