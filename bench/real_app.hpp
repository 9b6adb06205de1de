#pragma once
// The real application for the benchmarks: started as the end-to-end tests
// start it (a virtual display, a session bus of its own, its own home,
// configuration and runtime folders), and a client of its local socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ipc_socket/paths.hpp"
#include "process/find.hpp"
#include "process/spawn.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace holvik::bench {

namespace fs = std::filesystem;

// A client of the application's local socket: one request line, one reply.
class SocketClient {
 public:
  SocketClient(const fs::path& socket, std::string token) : token_(std::move(token)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket.c_str(), std::min(socket.native().size(), sizeof addr.sun_path - 1));
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd_ && ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fd_.reset();
  }
  bool connected() const { return static_cast<bool>(fd_); }
  pid_t peer() const {
    ucred who{};
    socklen_t size = sizeof who;
    return ::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &who, &size) == 0 ? who.pid : -1;
  }

  // The reply's "ok" value; the error text in `error` otherwise.
  std::optional<Json> call(const std::string& method, Json params, std::string& error) {
    Json request = Json::object();
    request["id"] = ++id_;
    request["method"] = method;
    request["params"] = std::move(params);
    request["token"] = token_;
    std::string line = request.dump() + "\n";
    if (::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return error = "send failed", std::nullopt;
    size_t lf;
    while ((lf = pending_.find('\n')) == std::string::npos) {
      char buf[8192];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return error = "connection closed", std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
    Json reply = Json::parse(pending_.substr(0, lf), nullptr, false);
    pending_.erase(0, lf + 1);
    if (reply.is_object() && reply.contains("ok")) return reply["ok"];
    error = reply.is_object() && reply.contains("err") ? reply["err"].dump() : "unreadable reply";
    return std::nullopt;
  }

 private:
  util::UniqueFd fd_;
  std::string token_;
  std::string pending_;
  int id_ = 0;
};

// The real application, in a virtual display and a session bus of its own,
// with the home, configuration and runtime folders of this run.
struct RunningApp {
  process::ChildProcess child;
  fs::path socket;
  std::string token;

  ~RunningApp() {
    if (child.reaped()) return;
    child.signal(SIGTERM);  // Xvfb killed outright leaves its socket behind
    if (!child.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10))) (void)child.kill_and_wait();
  }
};

inline std::unique_ptr<RunningApp> start_app(const fs::path& root, const std::string& path, const char* binary,
                                      const fs::path& log) {
  auto xvfb_run = process::find_on_path("xvfb-run", path);
  auto session_bus = process::find_on_path("dbus-run-session", path);
  if (!xvfb_run || !session_bus) return std::fprintf(stderr, "launch: needs xvfb-run and dbus-run-session\n"), nullptr;
  process::Spec spec;
  spec.argv = {xvfb_run->native(), "-a", "-s", "-nolisten tcp", session_bus->native(), "--", binary};
  spec.env = {"HOME=" + (root / "home").native(), "XDG_CONFIG_HOME=" + (root / "config").native(),
              "XDG_RUNTIME_DIR=" + (root / "run").native(), "PATH=" + path, "NO_AT_BRIDGE=1",
              "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1", "HOLVIK_LAUNCH_TIMING=1"};
  util::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log_fd) return std::fprintf(stderr, "launch: cannot open %s\n", log.c_str()), nullptr;
  spec.fds = {{2, std::getenv("HOLVIK_BENCH_LOG") ? 2 : log_fd.get()}};
  auto child = process::spawn(spec);
  if (!child.ok()) return std::fprintf(stderr, "launch: %s\n", child.error().text.c_str()), nullptr;
  auto app = std::make_unique<RunningApp>();
  app->child = std::move(child).value();
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  app->socket = ipc_socket::socket_path();
  const fs::path token_file = ipc_socket::token_path_for(app->socket);
  // Up once its socket answers a request that needs the token.
  for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < std::chrono::seconds(60); std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (app->child.try_wait()) break;
    std::ifstream in(token_file);
    std::string token;
    if (!std::getline(in, token) || token.empty()) continue;
    SocketClient client(app->socket, token);
    std::string error;
    if (client.connected() && client.call("sessions_list", nullptr, error)) {
      app->token = token;
      return app;
    }
  }
  std::fprintf(stderr, "launch: the application did not come up (run with HOLVIK_BENCH_LOG=1 to see why)\n");
  return nullptr;
}

}  // namespace holvik::bench
