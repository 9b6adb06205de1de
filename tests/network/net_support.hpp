#pragma once
// Loopback peers for the proxy and bridge tests: a blocking client with time
// limits, small threaded servers, and helpers to wait for request events.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/proxy.hpp"

namespace holvik::testing {

// A blocking TCP client on 127.0.0.1 whose reads give up after a limit.
class TcpClient {
 public:
  explicit TcpClient(uint16_t port, std::chrono::milliseconds read_limit = std::chrono::seconds(10));
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t local_port() const;
  bool send(std::string_view bytes);
  // Reads until the peer closes (or resets, or the limit passes).
  std::string read_to_end();
  // Reads exactly n bytes unless the stream ends first.
  std::string read_exact(size_t n);
  // True when the peer closed (EOF or reset) before the limit, with nothing
  // sent; false when bytes arrived or it stayed open.
  bool closed_without_reply();
  void shutdown_write();
  void close();
  bool saw_reset() const { return saw_reset_; }

 private:
  int fd_ = -1;
  bool saw_reset_ = false;
};

// A server that runs a handler per connection (on 127.0.0.1, or on every
// address inside the test network: see support/test_network.hpp), each on its own
// thread. Stopping closes the listener and joins every handler.
class TestServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit TestServer(Handler handler);
  ~TestServer();
  uint16_t port() const { return port_; }
  int accepted() const;

  // Common handlers.
  static Handler echo();
  static Handler banner_then_echo(std::string banner);
  // Reads everything until EOF, then sends `reply` and closes.
  static Handler read_all_then(std::shared_ptr<std::string> received, std::mutex* m, std::string reply);
  // Reads n bytes, then closes with a reset.
  static Handler reset_after(size_t n);

 private:
  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  int accepted_ = 0;
};

// "192.0.2.1:port": the test network's upstream host, which the proxy may
// reach (it refuses loopback).
std::string upstream(uint16_t port);

// A port on 127.0.0.1 where nothing listens.
uint16_t refused_port();

// True when connecting to the port fails (waiting up to the limit for it to
// start failing).
bool port_refuses(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(3));

// The next request event, or none within the limit. A channel that ended
// also answers none; `ended` tells which.
std::optional<network::proxy::NetEvent> next_event(const network::proxy::EventReceiver& events,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(5),
                                                   bool* ended = nullptr);

// "CONNECT target HTTP/1.1" with the session's credentials.
std::string connect_head(const std::string& target, const std::string& token, const std::string& extra = "");

}  // namespace holvik::testing
