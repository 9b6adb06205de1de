#pragma once
// Runs a helper program to completion and collects its standard output,
// with a time limit and a size cap. Blocking: call it on the blocking pool.
//
// The child gets exactly the environment given, standard input and error on
// /dev/null, no descriptor of ours but its output pipe, default signal
// dispositions and an empty signal mask, and a process group of its own so
// that a time-out ends it together with anything it forked.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace holvik::network {

struct ChildOutput {
  bool started = false;
  bool timed_out = false;
  bool too_large = false;  // output passed the cap; the child was killed
  int exit_status = -1;    // when it exited normally; -1 otherwise
  std::string out;
  std::string err;  // run_for_outputs only

  bool succeeded() const { return started && !timed_out && !too_large && exit_status == 0; }
};

// argv[0] is an absolute path; env entries are "NAME=value".
ChildOutput run_for_output(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           std::chrono::milliseconds time_limit, size_t output_cap);

// The same with standard error collected too (into `err`); the cap counts
// both streams together. When the cap is passed the child is killed and what
// was read up to the cap is kept.
ChildOutput run_for_outputs(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            std::chrono::milliseconds time_limit, size_t output_cap);

}  // namespace holvik::network
