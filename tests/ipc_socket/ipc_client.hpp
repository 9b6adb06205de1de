#pragma once
// A blocking client of the local socket, as an editor plugin would be: it
// connects to the socket file, writes raw bytes and reads reply lines, every
// read bounded by a time limit.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace holvik::testing {

class IpcClient {
 public:
  explicit IpcClient(const std::filesystem::path& socket,
                     std::chrono::milliseconds read_limit = std::chrono::seconds(10));
  ~IpcClient();
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // The next line without its LF; nothing when the stream ended, failed or
  // the limit passed first.
  std::optional<std::string> read_line();
  // send(line + "\n") then read_line().
  std::optional<std::string> ask(std::string_view line);
  // True when the server closed the connection before the limit with no
  // byte sent.
  bool closed_without_reply();
  void shutdown_write();

 private:
  int fd_ = -1;
  std::chrono::milliseconds limit_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace holvik::testing
