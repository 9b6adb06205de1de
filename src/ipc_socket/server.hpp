#pragma once
// The local socket server: local programs of the same user (editor plugins,
// scripts) drive the application without its window over a Unix-domain
// stream socket, one JSON request per line (protocol.hpp).
//
// What it defends against, and how:
// - Other users: the socket file is 0600 in a private directory, and every
//   connection's peer credentials (SO_PEERCRED) must carry this process's
//   user id; any other peer is closed without a word.
// - Other programs of this user that should not launch or stop tools: every
//   method but ping needs the token the server writes, at each start, into
//   a 0600 file beside the socket; it is compared in constant time.
// - A file planted at the socket path: whatever is there (also a dangling
//   symbolic link) is removed before binding, never followed.
// - A client that floods or stalls: a request line is capped (1 MiB, past
//   it the client gets one error and is closed), a client that sends nothing
//   or stops in mid-line is dropped after a time limit, as is one that does
//   not read its replies, and the number of clients is capped. One client's
//   slow request (a launch, a tool scan) holds up only that client.
// - Running out of descriptors: an accept error that can pass (no
//   descriptors, no memory, an aborted connection) is retried after a
//   growing pause instead of ending the server.
// - Descriptor leaks into spawned tools: every socket is close-on-exec.
#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "ipc_socket/dispatch.hpp"
#include "ipc_socket/protocol.hpp"
#include "util/result.hpp"

namespace holvik::ipc_socket {

struct ServerOptions {
  size_t max_line = kMaxLineBytes;
  // Waiting for a client's next request.
  std::chrono::milliseconds idle_limit{std::chrono::minutes(2)};
  // From the first byte of a request line to its end, and writing a reply.
  std::chrono::milliseconds line_limit{std::chrono::seconds(10)};
  // Clients connected at once; beyond it new connections are closed.
  size_t max_clients = 128;
};

struct ServerState;

// A running server. Dropping the handle leaves it running; stop() closes the
// listener (clients already connected are served on).
class Server {
 public:
  const std::filesystem::path& socket() const { return socket_; }
  const std::string& token() const;
  void stop() const;

 private:
  friend util::Result<Server> serve(Context, std::filesystem::path, ServerOptions);
  std::filesystem::path socket_;
  std::shared_ptr<ServerState> state_;
};

// Removes whatever is at `socket` (without following links; a failure is
// left to the bind), binds and listens there, makes the file 0600, writes a
// fresh token to the token path with the atomic private writer, and starts
// the accept loop on the run time. Errors are the system's texts.
util::Result<Server> serve(Context ctx, std::filesystem::path socket, ServerOptions options = {});

// The start-up task: the path from the environment (making and checking the
// private fallback directory), then serve(). Gives the socket path.
asio::awaitable<util::Result<std::filesystem::path>> start(shell::AppHandle app);

// Spawns start() on the run time and logs its outcome; nobody waits for it.
void spawn_start(const shell::AppHandle& app);

}  // namespace holvik::ipc_socket
