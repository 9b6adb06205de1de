/*
 * Opens one stream connection in the constructor and exchanges raw bytes over it, keeping received
 * bytes in pending_ until a whole line can be cut off. ask sends a line and then takes the next
 * reply, so an earlier unread reply would be returned in its place. Both waiting methods fix one
 * deadline on entry and poll for what is left of it, so interrupted calls and partial lines do not
 * extend the wait.
 */
#include "ipc_socket/ipc_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace holvik::testing {

IpcClient::IpcClient(const std::filesystem::path& socket, std::chrono::milliseconds read_limit)
    : limit_(read_limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = socket.native();
  // A path as long as sun_path is refused too, so a zero byte from the cleared addr always ends
  // the copied text. fd_ then stays -1.
  if (text.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, text.data(), text.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

IpcClient::~IpcClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool IpcClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> IpcClient::read_line() {
  auto deadline = std::chrono::steady_clock::now() + limit_;
  for (;;) {
    // Buffered lines go out before ended_ is looked at: two replies received together are both
    // returned even if the stream has since ended. A last piece without LF is not returned.
    if (auto lf = pending_.find('\n'); lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    if (ended_ || fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> IpcClient::ask(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  if (!send(bytes)) return std::nullopt;
  return read_line();
}

bool IpcClient::closed_without_reply() {
  if (fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as a close, since a Unix socket can report one when the peer closes with
    // unread input.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
}

void IpcClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

}  // namespace holvik::testing
