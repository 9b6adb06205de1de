#pragma once
// The filtered session bus of graphical and web tools: a per-session
// xdg-dbus-proxy whose socket the sandbox gets as its bus.
//
// What it lets through: notifications, the accessibility bus's address (not
// its settings), and
// of the desktop portal only what cannot reach past the sandbox. The portal
// takes every caller that comes through the proxy (a host process) for an
// unsandboxed host program, so "org.freedesktop.portal.*" as a whole would
// hand the tool the host's file access (Documents, OpenURI on any file,
// Trash), programs started on the host (DynamicLauncher and Background
// autostart entries, Flatpak's Spawn) and secrets (Secret). The tool may
// read the portal's settings (theme, fonts) and ask the user to pick a file
// through the file chooser; nothing else. The Secret Service, systemd and
// every other name are not even visible.
//
// The proxy's socket is made with mode 0700 (umask 077): a caller of the
// proxy speaks on the bus as us. It lives as "bus" in a folder of the
// session's own that we make (mode 0700, refused if anything was there)
// and hold open: the sandbox gets that folder, the very object made, bound
// read-only, so it can be bound before the proxy has made its socket and
// the sandbox can start while the proxy does. The proxy ends when its owner
// is dropped (killed and reaped, socket and folder removed), and by itself
// when our end of its "--fd" pipe closes, so it never outlives the
// application.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/spawn.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"

namespace holvik::sandbox::dbus_proxy {

// The session's folder "holvik-dbus-<id>" in XDG_RUNTIME_DIR when that is
// an absolute path, else in /tmp; the socket is "bus" in it.
std::filesystem::path folder_path_for(const util::Uuid& session_id);
std::filesystem::path folder_path_for(const util::Uuid& session_id, const char* xdg_runtime_dir);
inline constexpr char kSocketName[] = "bus";

// Makes the folder (mode 0700; an existing one is refused) and opens it
// without following links; checks the opened object is a directory of
// ours that no one else may enter. Errors: "make the <what> …".
util::Result<util::UniqueFd> make_private_folder(const std::filesystem::path& folder,
                                                 std::string_view what = "session bus folder");

// DBUS_SESSION_BUS_ADDRESS; when unset, "unix:path=$XDG_RUNTIME_DIR/bus"
// if that socket exists; else empty.
std::string session_bus_address();
std::string session_bus_address(const char* bus_address, const char* xdg_runtime_dir);

// The proxy's arguments after its "--fd": the bus and the socket first,
// then "--filter" and the rules (the other order exits with "Unknown
// argument --filter").
std::vector<std::string> proxy_arguments(const std::string& bus_address, const std::filesystem::path& socket_path);

// A running proxy. Dropping it kills and reaps it and removes its socket.
class DbusProxy {
 public:
  DbusProxy(process::ChildProcess child, util::UniqueFd lifeline, std::filesystem::path socket)
      : child_(std::move(child)), lifeline_(std::move(lifeline)), socket_(std::move(socket)) {}
  // Takes over the folder the socket is in: removed with the socket.
  void own_folder(util::UniqueFd folder) { folder_ = std::move(folder); }
  DbusProxy(DbusProxy&& other) noexcept;
  DbusProxy& operator=(DbusProxy&& other) noexcept;
  ~DbusProxy() { stop(); }

  const std::filesystem::path& socket() const { return socket_; }
  // The socket's folder as opened (O_PATH), or -1 when it is not ours.
  int folder_fd() const { return folder_.get(); }
  pid_t pid() const { return child_.pid(); }
  // A copy of our end of its "--fd" pipe, for a caller that awaits the
  // byte it writes once ready (end of file: it ended), without a thread.
  util::UniqueFd ready_signal() const;

 private:
  void stop();
  process::ChildProcess child_;
  util::UniqueFd lifeline_;  // our end of its --fd pipe
  std::filesystem::path socket_;
  util::UniqueFd folder_;
};

// Starts the proxy. Errors: "DBUS_SESSION_BUS_ADDRESS empty; can't broker
// user D-Bus", "create dest socket parent: …", "spawn xdg-dbus-proxy: …".
util::Result<DbusProxy> spawn(const std::string& bus_address, const std::filesystem::path& socket_path);

// How long a launch waits for the proxy's socket: on a busy machine many
// sessions start at once.
inline constexpr std::chrono::milliseconds kReadyLimit{5000};

// A session's folder, made and held before its proxy starts, so that the
// sandbox can be planned with it while the proxy starts. Removed when
// dropped, unless a proxy took it over.
class SessionFolder {
 public:
  SessionFolder(std::string bus_address, std::filesystem::path path, util::UniqueFd fd)
      : bus_address_(std::move(bus_address)), path_(std::move(path)), fd_(std::move(fd)) {}
  SessionFolder(SessionFolder&& other) noexcept;
  SessionFolder& operator=(SessionFolder&& other) noexcept;
  ~SessionFolder() { remove(); }
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  friend util::Result<DbusProxy> start_in(SessionFolder folder);
  void remove();
  std::string bus_address_;
  std::filesystem::path path_;
  util::UniqueFd fd_;
};

// For a graphical or web session: its folder, made; none when there is no
// xdg-dbus-proxy on PATH or no bus (the sandbox then has none either).
// Errors: the folder's.
util::Result<std::optional<SessionFolder>> prepare_for_session(const util::Uuid& session_id);
// The proxy, started in the folder (which it then owns) and not waited for
// (its ready_signal before the tool may run). Errors: spawn's.
util::Result<DbusProxy> start_in(SessionFolder folder);

}  // namespace holvik::sandbox::dbus_proxy
