#include "ipc_socket/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ipc_socket/paths.hpp"
#include "ipc_socket/stream.hpp"
#include "network/sockets.hpp"
#include "state/atomic_write.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/unique_fd.hpp"

namespace holvik::ipc_socket {

using Acceptor = asio::local::stream_protocol::acceptor;

struct ServerState {
  ServerState(Context ctx, std::string token, uid_t uid, ServerOptions options, Acceptor acceptor)
      : ctx(std::move(ctx)), token(std::move(token)), uid(uid), options(options), acceptor(std::move(acceptor)) {}
  const Context ctx;
  const std::string token;
  const uid_t uid;
  const ServerOptions options;
  Acceptor acceptor;  // used on the socket's loop only
  std::atomic<size_t> clients{0};
  size_t next_loop = 0;  // the acceptor's loop only
};

namespace {

// Connections accepted per wake-up before the loop lets others run.
constexpr int kAcceptBatch = 64;
constexpr std::chrono::milliseconds kFirstPause{10};
constexpr std::chrono::milliseconds kLongestPause{1000};
// What is read and dropped before closing on a client that overran the
// line cap, so that the close does not reset the connection under the reply.
constexpr size_t kDrainCap = 256 * 1024;

using State = ServerState;

std::string system_error(std::string_view what, const std::filesystem::path& path, int error_number) {
  return util::format("{} {}: {}", what, path, std::strerror(error_number));
}

// Errors after which accepting can work again: the process or the system
// ran out of descriptors or memory, or one connection went away early.
bool accept_can_recover(int error_number) {
  switch (error_number) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EPERM: case EINTR:
      return true;
    default:
      return false;
  }
}

// Holds one of the server's client places while a connection lives.
class ClientPlace {
 public:
  explicit ClientPlace(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~ClientPlace() { state_->clients.fetch_sub(1); }
  ClientPlace(const ClientPlace&) = delete;
  ClientPlace& operator=(const ClientPlace&) = delete;

 private:
  std::shared_ptr<State> state_;
};

void drain(int fd) {
  char sink[4096];
  for (size_t total = 0; total < kDrainCap;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

asio::awaitable<Response> answer(const State& state, std::string_view line) {
  auto parsed = parse_request(line);
  if (!parsed.ok()) co_return parse_failure(parsed.error());
  const Request& request = parsed.value();
  if (request.method != "ping" && !token_matches(request.token, state.token))
    co_return Response::failure(request.id, kAuthRequired);
  // The quick methods are answered on the socket's loop; the others (a
  // launch, a diff, a tool scan) run on the shared scheduler, so that one
  // client's slow request never holds up another's.
  if (request.method == "ping" || request.method == "status" || request.method == "sessions_list")
    co_return co_await dispatch(state.ctx, request);
  co_return co_await asio::co_spawn(util::runtime::task_strand(), dispatch(state.ctx, request), asio::use_awaitable);
}

asio::awaitable<void> handle_client(std::shared_ptr<State> state, UnixSocket socket) {
  ClientPlace place(state);
  const int fd = socket.native_handle();
  const auto& o = state->options;
  ClientStream stream(std::move(socket), LineLimits{o.max_line, o.idle_limit, o.line_limit, o.line_limit});
  std::string line;
  for (;;) {
    auto got = co_await stream.next_line(line);
    if (got == ClientStream::Read::End || got == ClientStream::Read::Failed) break;
    if (got == ClientStream::Read::TooLong) {
      auto refusal = parse_failure(util::format("request line longer than {} bytes", o.max_line));
      if (co_await stream.write_all(render_response(refusal))) drain(fd);
      break;
    }
    if (line.empty()) continue;
    // The reply's tree is freed before the reply goes out: once the client
    // has its answer, the loop goes straight back to waiting for the next.
    // (No co_await inside the call's argument: g++ 12 mishandles the
    // temporaries of such full expressions.)
    std::string reply;
    {
      const Response answered = co_await answer(*state, line);
      reply = render_response(answered);
    }
    if (!co_await stream.write_all(reply)) break;
  }
}

void admit(const std::shared_ptr<State>& state, int fd) {
  util::UniqueFd owned(fd);
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer || peer.uid != state->uid)
    return;
  if (state->clients.fetch_add(1) >= state->options.max_clients) {
    state->clients.fetch_sub(1);
    return;
  }
  // Clients take the socket's loops in turn.
  auto executor = util::runtime::socket_loop(state->next_loop++).get_executor();
  UnixSocket socket(executor);
  asio::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    state->clients.fetch_sub(1);
    return;
  }
  static_cast<void>(owned.release());  // the socket owns it now
  asio::co_spawn(executor, handle_client(state, std::move(socket)), network::report_task_end);
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  auto& acceptor = state->acceptor;
  asio::steady_timer pause(acceptor.get_executor());
  auto next_pause = kFirstPause;
  asio::error_code ec;
  for (;;) {
    co_await acceptor.async_wait(Acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !acceptor.is_open()) co_return;  // stopped
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        next_pause = kFirstPause;
        admit(state, fd);
        continue;
      }
      int error_number = errno;
      if (error_number == EAGAIN || error_number == EWOULDBLOCK) break;
      if (!accept_can_recover(error_number)) {
        util::log::warn(util::log::kLib, "holvik socket stopped accepting: {}", std::strerror(error_number));
        acceptor.close(ec);
        co_return;
      }
      // The connection stays queued: wait before trying again so that a
      // full descriptor table does not turn the loop into a busy spin.
      pause.expires_after(next_pause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      next_pause = std::min(next_pause * 2, kLongestPause);
      break;
    }
  }
}

}  // namespace

const std::string& Server::token() const { return state_->token; }

void Server::stop() const {
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    asio::error_code ignored;
    state->acceptor.close(ignored);
  });
}

util::Result<Server> serve(Context ctx, std::filesystem::path socket, ServerOptions options) {
  // Whatever is there goes, also a symbolic link (which is never followed)
  // and a stale socket of an earlier run; a directory stays and fails the
  // bind below.
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0) (void)::unlink(socket.c_str());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = socket.native();
  if (text.empty() || text.size() >= sizeof addr.sun_path || text.find('\0') != std::string::npos)
    return util::err(util::format("socket path is unusable (at most {} bytes): {}", sizeof addr.sun_path - 1, socket));
  std::memcpy(addr.sun_path, text.data(), text.size());

  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return util::err(system_error("socket for", socket, errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return util::err(system_error("bind", socket, errno));
  if (::chmod(socket.c_str(), 0600) != 0) return util::err(system_error("chmod", socket, errno));

  const uid_t uid = ::getuid();
  std::string token = generate_ipc_token();
  auto token_path = token_path_for(socket);
  if (auto written = state::write_atomic_secure(token_path, token); !written.ok())
    return util::err(util::format("{}: {}", token_path, written.error()));
  // Only now can anyone connect: the file is private and a client that
  // reads the token file finds this run's token.
  if (::listen(fd.get(), SOMAXCONN) != 0) return util::err(system_error("listen", socket, errno));

  Acceptor acceptor(util::runtime::socket_loop(0).get_executor());
  asio::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return util::err(util::format("listen {}: {}", socket, ec.message()));
  static_cast<void>(fd.release());  // the acceptor owns it now

  Server server;
  server.socket_ = std::move(socket);
  server.state_ = std::make_shared<ServerState>(std::move(ctx), std::move(token), uid, options, std::move(acceptor));
  asio::co_spawn(server.state_->acceptor.get_executor(), accept_loop(server.state_), network::report_task_end);
  return server;
}

asio::awaitable<util::Result<std::filesystem::path>> start(shell::AppHandle app) {
  const uid_t uid = ::getuid();
  auto place = socket_place_for(std::getenv("XDG_RUNTIME_DIR"), uid);
  if (place.private_dir)
    if (auto checked = ensure_private_dir(*place.private_dir, uid); !checked.ok())
      co_return util::Err{std::move(checked).error()};
  auto server = serve(context_of(app), place.socket);
  if (!server.ok()) co_return util::Err{std::move(server).error()};
  co_return server->socket();
}

namespace {
asio::awaitable<void> start_and_log(shell::AppHandle app) {
  auto started = co_await start(std::move(app));
  if (started.ok())
    util::log::info(util::log::kLib, "holvik socket: {}", started.value());
  else
    util::log::warn(util::log::kLib, "holvik socket failed to start: {}", started.error());
}
}  // namespace

void spawn_start(const shell::AppHandle& app) { util::runtime::spawn(start_and_log(app)); }

}  // namespace holvik::ipc_socket
