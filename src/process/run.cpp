/*
 * Starts a child, collects its captured output and waits for its exit, all on the calling thread
 * with one poll loop. The pipes are opened before the spawn and their write ends closed here after
 * it. The loop then watches the read ends and the pidfd until all have finished, the time limit
 * passes, the output cap is exceeded or poll fails. In the last three cases SIGKILL is sent before
 * the child is reaped.
 */
#include "process/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace holvik::process {
namespace {

using Clock = std::chrono::steady_clock;
using util::UniqueFd;

struct Pipe {
  UniqueFd read, write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const RunOptions& options) {
  RunResult result;
  const auto deadline = Clock::now() + options.time_limit;

  Pipe out_pipe, err_pipe;
  // With stderr set to WithOut, the stdout pipe is needed even when stdout itself is not captured.
  const bool capture_out = options.out == Output::Capture || options.err == Output::WithOut;
  const bool capture_err = options.err == Output::Capture;
  if ((capture_out && !out_pipe.open()) || (capture_err && !err_pipe.open())) {
    result.spawn_error = errno;
    return result;
  }

  Spec spec{argv, env, {}, Group::New, {}, {}};
  if (options.in == Input::Inherit) spec.fds.push_back({0, 0});
  if (options.in == Input::Fd) spec.fds.push_back({0, options.in_fd});
  auto stream = [&](int number, Output how) {
    switch (how) {
      case Output::Null: break;
      case Output::Inherit: spec.fds.push_back({number, number}); break;
      case Output::Capture: spec.fds.push_back({number, (number == 1 ? out_pipe : err_pipe).write.get()}); break;
      case Output::WithOut: spec.fds.push_back({number, out_pipe.write.get()}); break;
    }
  };
  stream(1, options.out == Output::WithOut ? Output::Null : options.out);
  stream(2, options.err);
  spec.fds.insert(spec.fds.end(), options.fds.begin(), options.fds.end());

  auto spawned = spawn(spec);
  if (!spawned.ok()) {
    result.spawn_error = spawned.error().error_number;
    return result;
  }
  ChildProcess child = std::move(spawned.value());
  // A write end still open in this process would keep the read ends from reaching end of stream,
  // and the loop would run to the time limit.
  out_pipe.write.reset();
  err_pipe.write.reset();

  // Done once the child has exited and every captured stream has ended (a
  // descendant holding a stream open keeps it going, up to the limit). The
  // child is left unreaped until the end, so that its group id stays ours
  // to kill.
  struct Stream {
    UniqueFd* fd;
    std::string* text;
  };
  Stream streams[2] = {{&out_pipe.read, &result.out}, {&err_pipe.read, &result.err}};
  bool exited = false, failed = false;
  size_t taken = 0;
  char buffer[16 * 1024];
  for (;;) {
    pollfd p[3];
    // An entry left null marks the pidfd, which is watched but not read.
    Stream* polled[3] = {};
    nfds_t count = 0;
    for (Stream& s : streams)
      if (*s.fd) {
        p[count] = {s.fd->get(), POLLIN, 0};
        polled[count++] = &s;
      }
    if (!exited) p[count++] = {child.pidfd(), POLLIN, 0};
    if (count == 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // Waiting at most 60 seconds at a time keeps the value within int; when that passes with
    // nothing ready, the loop goes round again.
    int ready = ::poll(p, count, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) {
      failed = true;
      break;
    }
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (p[i].revents == 0) continue;
      if (!polled[i]) {
        exited = true;
        continue;
      }
      ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // End of stream and read errors both close this end, which drops it from the next round.
        polled[i]->fd->reset();
        continue;
      }
      // Both streams count against one cap: with a cap of 100 and 90 taken, a read of 15 bytes
      // keeps 10 and sets too_large.
      size_t room = options.output_cap - taken;
      if (static_cast<size_t>(n) > room) {
        polled[i]->text->append(buffer, room);
        result.too_large = true;
        break;
      }
      polled[i]->text->append(buffer, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
    }
    if (result.too_large) break;
  }
  if (result.timed_out || result.too_large || failed) {
    // It may have exited just now: that still counts as on its own.
    if (!exited) {
      pollfd p{child.pidfd(), POLLIN, 0};
      exited = ::poll(&p, 1, 0) > 0;
    }
    child.signal(SIGKILL);
  }
  ExitStatus status = child.wait();
  // Set only if the exit was seen before the kill, so a death by our own SIGKILL is not reported
  // as the child's result.
  if (exited) result.exit = status;
  return result;
}

}  // namespace holvik::process
