/*
 * Runs a program for tests through process::run, with this process's environment edited by
 * extra_env.
 */
#include "support/process.hpp"

#include <chrono>

#include "process/run.hpp"

namespace holvik::testing {

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                          int timeout_ms) {
  std::vector<std::string> env = process::current_environment();
  for (const auto& x : extra_env) {
    bool remove = !x.empty() && x[0] == '-';
    std::string name = remove ? x.substr(1) : x.substr(0, x.find('='));
    // Comparing up to and including "=" keeps "PATH" from also removing "PATH_X=1". Old entries go
    // first, so a replaced name occurs once.
    std::erase_if(env, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    if (!remove) env.push_back(x);
  }
  auto run = process::run(argv, env,
                          {.time_limit = std::chrono::milliseconds(timeout_ms),
                           .output_cap = size_t{256} << 20,
                           .err = process::Output::Capture});
  ProcessResult r;
  r.timed_out = run.timed_out;
  // Without an exit record, status stays -1 and signal 0.
  if (run.exit) {
    r.status = run.exit->code;
    r.signal = run.exit->signal;
  }
  r.out = std::move(run.out);
  r.err = std::move(run.err);
  return r;
}

}  // namespace holvik::testing
