/*
 * Turns one socket's bytes into lines and sends replies back, with one timer bounding each wait.
 * next_line() hands out lines from buffer_ and calls read_some() only when no whole line is left
 * there; write_all() sends directly and turns to wait_writable() when the socket is full. Both
 * waits set the watchdog's deadline, wait, note whether it expired and lift the deadline again, so
 * only one of them may run at a time.
 */
#include "ipc_socket/stream.hpp"

#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "util/text.hpp"

namespace holvik::ipc_socket {
// Cancels the socket's wait when the deadline passes. Its timer is re-armed
// only when it fires (or is moved earlier), so most deadline moves are free.
struct ClientStream::Watchdog : std::enable_shared_from_this<Watchdog> {
  Watchdog(UnixSocket* socket, const asio::any_io_executor& ex) : socket(socket), timer(ex) {}

  void arm() {
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](const asio::error_code&) { self->fired(); });
  }
  void fired() {
    // Checked first: the stream may be gone by now, and the socket with it.
    if (finished) return;
    if (deadline <= Clock::now()) {
      expired = true;
      // With the deadline lifted, arm() below parks the timer until set() moves it earlier; a
      // passed deadline would fire it again at once.
      deadline = Clock::time_point::max();
      asio::error_code ignored;
      socket->cancel(ignored);
    }
    arm();
  }
  void set(Clock::time_point until) {
    deadline = until;
    expired = false;
    // Only an earlier deadline needs the timer moved; a later one is seen
    // when the timer fires.
    if (until < timer.expiry()) timer.expires_at(until);  // the pending wait re-arms
  }

  UnixSocket* socket;  // valid until finished is set
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool expired = false;
  bool finished = false;
};

ClientStream::ClientStream(UnixSocket socket, LineLimits limits)
    : socket_(std::move(socket)), limits_(limits) {
  watchdog_ = std::make_shared<Watchdog>(&socket_, socket_.get_executor());
  watchdog_->arm();
}

ClientStream::~ClientStream() {
  // Set before the cancel: the handler still runs afterwards, kept alive by its own shared_ptr,
  // and must neither touch the socket nor re-arm.
  watchdog_->finished = true;
  watchdog_->timer.cancel();
}

asio::awaitable<bool> ClientStream::wait_writable(Clock::time_point until) {
  if (Clock::now() >= until) co_return false;
  watchdog_->set(until);
  asio::error_code ec;
  co_await socket_.async_wait(UnixSocket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  // A wait that ended without an error after the watchdog fired still counts as timed out.
  bool expired = watchdog_->expired;
  watchdog_->deadline = Clock::time_point::max();
  co_return !ec && !expired;
}

asio::awaitable<ssize_t> ClientStream::read_some(Clock::time_point until) {
  if (Clock::now() >= until) co_return -1;
  watchdog_->set(until);
  asio::error_code ec;
  size_t n = co_await socket_.async_read_some(asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, ec));
  bool expired = watchdog_->expired;
  watchdog_->deadline = Clock::time_point::max();
  if (ec == asio::error::eof) co_return 0;
  if (ec || expired) co_return -1;
  co_return static_cast<ssize_t>(n);
}

asio::awaitable<ClientStream::Read> ClientStream::next_line(std::string& line) {
  for (;;) {
    size_t lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
      size_t end = lf;
      // For "ab\r\n" with start_ 0, lf is 3 and end drops to 2, which leaves "ab"; the bound keeps
      // an empty line from looking at the byte before it.
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      if (end - start_ > limits_.max_line) co_return Read::TooLong;
      line.assign(buffer_, start_, end - start_);
      start_ = scanned_ = lf + 1;
      line_began_ = Clock::now();
      co_return util::is_valid_utf8(line) ? Read::Line : Read::Failed;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() - start_ > limits_.max_line) co_return Read::TooLong;
    if (eof_) {
      if (start_ == buffer_.size()) co_return Read::End;
      line.assign(buffer_, start_);
      start_ = scanned_ = buffer_.size();
      co_return util::is_valid_utf8(line) ? Read::Line : Read::Failed;
    }
    // Done once per read, not per line. With 14 bytes and start_ 10, 4 remain and scanned_ goes
    // from 14 to 4, so they are not searched again.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    const size_t had = buffer_.size();
    // had is the length of the unfinished line: at 0 the client gets the idle time, else what is
    // left of this line's time, so trickling bytes does not extend it.
    ssize_t n = co_await read_some(had == 0 ? Clock::now() + limits_.idle : line_began_ + limits_.line);
    if (n < 0) co_return Read::Failed;
    buffer_.append(chunk_.data(), static_cast<size_t>(n));
    if (n == 0) eof_ = true;
    if (had == 0) line_began_ = Clock::now();
  }
}

asio::awaitable<bool> ClientStream::write_all(std::string_view bytes) {
  // One deadline for the whole reply: sending a part of it does not start the time again.
  const auto until = Clock::now() + limits_.write;
  while (!bytes.empty()) {
    ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!co_await wait_writable(until)) co_return false;
      continue;
    }
    co_return false;
  }
  co_return true;
}

}  // namespace holvik::ipc_socket
