// The program entry: keep a handle on our own executable, hand over to the
// filtered-network helper when asked to, otherwise run the desktop
// application.
#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"
#include "launcher/spawn.hpp"
#include "sandbox/filtered_net.hpp"
#include "self_exec/self_exec.hpp"
#include "util/descriptor_limit.hpp"

int main(int argc, char** argv) {
  // The terminal's trampoline into bubblewrap: nothing else of ours runs.
  if (auto status = holvik::launcher::run_sandbox_exec_from_args(argc, argv)) return *status;
  holvik::self_exec::init_self_exec();
  if (auto status = holvik::sandbox::filtered_net::run_helper_from_args(argc, argv)) {
    // The helper's work is done: no need to run the desktop libraries'
    // destructors (tens of milliseconds) before the launcher sees the status.
    std::fflush(nullptr);
    std::_Exit(*status);
  }
  // Every session's proxy holds descriptors per connection: take what the
  // system grants (children get the original limit back).
  holvik::util::raise_descriptor_limit();
  holvik::app::run(argc, argv);
}
