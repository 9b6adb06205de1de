#pragma once
// Runs a helper program to completion with a time limit and an output cap.
// Blocking: call it on the blocking pool.
//
// The child leads a process group of its own, so a time-out or a passed cap
// kills it together with anything it forked; whatever happens, it is reaped
// before run returns. Captured output is read while the child runs, so a
// chatty child never blocks on a full pipe.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "process/spawn.hpp"

namespace holvik::process {

enum class Input { Null, Inherit, Fd };  // Fd: RunOptions::in_fd (a file read from its start)
enum class Output {
  Null,
  Inherit,
  Capture,  // into RunResult::out (stdout) or ::err (stderr)
  WithOut,  // stderr only: into the same pipe as stdout, interleaved
};

struct RunOptions {
  std::chrono::milliseconds time_limit{10'000};
  size_t output_cap = 1u << 20;  // both captured streams together
  Input in = Input::Null;
  int in_fd = -1;
  Output out = Output::Capture;
  Output err = Output::Null;
  // Further descriptors the child gets, as in Spec::fds (not 0, 1 or 2).
  std::vector<FdMap> fds;
};

struct RunResult {
  int spawn_error = 0;       // the error number when it could not be started
  bool timed_out = false;    // the limit passed before it exited and its output ended
  bool too_large = false;    // the output passed the cap: what fit is kept, the child was killed
  std::optional<ExitStatus> exit;  // when it exited on its own within the limit
  std::string out, err;

  bool started() const { return spawn_error == 0; }
  bool succeeded() const { return started() && !timed_out && !too_large && exit && exit->success(); }
};

// argv[0] is the program's path; env is exactly the child's environment.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const RunOptions& options);

}  // namespace holvik::process
