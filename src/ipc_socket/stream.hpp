#pragma once
// One client connection of the local socket, read as lines under limits.
//
// Every wait has a deadline: a client that sends nothing, stops in the middle
// of a line or never reads its replies is dropped instead of holding its
// slot for ever. One watchdog timer per connection enforces them; moving the
// deadline is a field write, so a busy client costs no timer calls.
// Reads go through the loop's reactor, which reads at once only when the
// last read left bytes behind, else waits for the next readiness without
// re-arming the descriptor: a client that waits for each reply costs one
// poll and one read per request. Writes try the system call first and wait
// only when it would block. The connection and its watchdog share one strand.
#include <array>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace holvik::ipc_socket {

using Clock = std::chrono::steady_clock;
using UnixSocket = asio::local::stream_protocol::socket;

struct LineLimits {
  // Longest line, without its line end.
  size_t max_line = 0;
  // Waiting for the first byte of a request.
  std::chrono::milliseconds idle{0};
  // From the first byte of a line to its end.
  std::chrono::milliseconds line{0};
  // Writing one reply.
  std::chrono::milliseconds write{0};
};

class ClientStream {
 public:
  ClientStream(UnixSocket socket, LineLimits limits);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  enum class Read { Line, End, TooLong, Failed };
  // The next line, its LF and one CR before it removed. A last line without
  // LF counts once the client has closed its writing side. Failed covers
  // read errors, time-outs and lines that are not UTF-8.
  asio::awaitable<Read> next_line(std::string& line);

  // The whole of bytes, or false on a write error or time-out.
  asio::awaitable<bool> write_all(std::string_view bytes);

 private:
  struct Watchdog;
  asio::awaitable<bool> wait_writable(Clock::time_point until);
  // Bytes read into chunk_, 0 at the end of the stream, -1 on an error or
  // when until passed.
  asio::awaitable<ssize_t> read_some(Clock::time_point until);

  UnixSocket socket_;
  LineLimits limits_;
  std::shared_ptr<Watchdog> watchdog_;
  std::array<char, 8192> chunk_;  // what one read takes in
  std::string buffer_;
  size_t start_ = 0;    // first byte not yet handed out
  size_t scanned_ = 0;  // bytes before this hold no LF
  Clock::time_point line_began_{};
  bool eof_ = false;
};

}  // namespace holvik::ipc_socket
