#pragma once
// Runs a program to completion with a time limit and captures its output.
#include <string>
#include <vector>

namespace holvik::testing {

struct ProcessResult {
  int status = -1;       // exit status, or -1 when killed by a signal
  int signal = 0;        // the signal that ended it, if any
  bool timed_out = false;
  std::string out, err;
};

// extra_env entries ("NAME=value") are added to (or replace in) this
// process's environment; an entry "-NAME" removes NAME.
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                          int timeout_ms = 20000);

}  // namespace holvik::testing
