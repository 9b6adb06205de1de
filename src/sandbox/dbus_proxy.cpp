/*
 * Gives a session its filtered D-Bus in two stages that hand ownership along. prepare_for_session
 * looks for the proxy program and the user's bus, then makes a private folder and returns it as a
 * SessionFolder. start_in runs xdg-dbus-proxy on a socket inside that folder and moves the folder
 * over to the DbusProxy. In both classes an empty path means there is nothing on disk to remove,
 * so a move empties the source's path.
 */
#include "sandbox/dbus_proxy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "process/find.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace holvik::sandbox::dbus_proxy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "holvik_desktop_lib::launcher";
constexpr int kLifelineFd = 3;
constexpr char kPortal[] = "org.freedesktop.portal.Desktop";

// In the forked child: the socket it binds is ours alone (mode 0700).
int private_umask() noexcept {
  ::umask(077);
  return 0;
}

// A D-Bus address value: bytes outside [-0-9A-Za-z_/.\*] as %XX.
std::string escape_address_value(std::string_view v) {
  std::string out;
  // Unsigned, so that a byte from 0x80 up can't give a negative table index. A space (0x20)
  // becomes %20, and the bytes C3 A9 become %c3%a9.
  for (unsigned char c : v) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
                 c == '/' || c == '.' || c == '\\' || c == '*';
    static constexpr char kHex[] = "0123456789abcdef";
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

fs::path folder_path_for(const util::Uuid& session_id, const char* xdg_runtime_dir) {
  fs::path dir = "/tmp";
  if (xdg_runtime_dir && *xdg_runtime_dir == '/') dir = xdg_runtime_dir;
  return dir / util::format("holvik-dbus-{}", session_id.hyphenated());
}

fs::path folder_path_for(const util::Uuid& session_id) {
  return folder_path_for(session_id, std::getenv("XDG_RUNTIME_DIR"));
}

// The checks after mkdir work on the open descriptor and not on the path, so they hold for the
// object the caller gets, even if the name is switched meanwhile.
util::Result<util::UniqueFd> make_private_folder(const fs::path& folder, std::string_view what) {
  auto failed = [&](std::string_view why) {
    return util::err(util::format("make the {} {}: {}", what, util::lossy_utf8(folder.native()), why));
  };
  // Not made by us (it was there, or is a link someone placed): never used.
  if (::mkdir(folder.c_str(), 0700) != 0) return failed(util::os_error_text(errno));
  util::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return failed(util::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(util::os_error_text(errno));
  // The mask 077 picks the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return failed("it is not a private folder of ours");
  return fd;
}

std::string session_bus_address(const char* bus_address, const char* xdg_runtime_dir) {
  // A variable that is set decides alone: an empty one, or one that is not UTF-8, means no bus,
  // and the socket in the runtime folder is not tried.
  if (bus_address) return util::is_valid_utf8(bus_address) ? std::string(bus_address) : std::string();
  if (!xdg_runtime_dir || *xdg_runtime_dir != '/') return {};
  fs::path bus = fs::path(xdg_runtime_dir) / "bus";
  struct stat st {};
  if (::stat(bus.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  // Commas and semicolons separate parts of a D-Bus address, so a comma in the path turns into
  // %2c, while /run/user/1000/bus stays as it is.
  return "unix:path=" + escape_address_value(bus.native());
}

std::string session_bus_address() {
  return session_bus_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"));
}

// The file chooser answers through a Request object below request/, so its Close call and Response
// signal need the rules with the trailing wildcard; without them the user's pick would not reach
// the tool.
std::vector<std::string> proxy_arguments(const std::string& bus_address, const fs::path& socket_path) {
  const std::string portal = kPortal;
  return {bus_address,
          socket_path.native(),
          "--filter",
          "--talk=org.freedesktop.Notifications",
          // Only the call a toolkit makes to find the accessibility bus: the
          // rest of that name's interface switches accessibility (the
          // screen reader among it) for the user's whole session.
          "--call=org.a11y.Bus=org.a11y.Bus.GetAddress@/org/a11y/bus",
          "--call=" + portal + "=org.freedesktop.portal.Settings.*@/org/freedesktop/portal/desktop",
          "--call=" + portal + "=org.freedesktop.portal.FileChooser.*@/org/freedesktop/portal/desktop",
          "--call=" + portal + "=org.freedesktop.DBus.Properties.Get@/org/freedesktop/portal/desktop",
          "--call=" + portal + "=org.freedesktop.DBus.Properties.GetAll@/org/freedesktop/portal/desktop",
          "--call=" + portal + "=org.freedesktop.portal.Request.Close@/org/freedesktop/portal/desktop/request/*",
          "--broadcast=" + portal + "=org.freedesktop.portal.Settings.SettingChanged@/org/freedesktop/portal/desktop",
          "--broadcast=" + portal + "=org.freedesktop.portal.Request.Response@/org/freedesktop/portal/desktop/request/*"};
}

// A moved-from path has an unspecified value. Were socket_ left filled, the source's destructor
// would run stop() and delete the socket this object now owns.
DbusProxy::DbusProxy(DbusProxy&& other) noexcept
    : child_(std::move(other.child_)),
      lifeline_(std::move(other.lifeline_)),
      socket_(std::exchange(other.socket_, {})),
      folder_(std::move(other.folder_)) {}

DbusProxy& DbusProxy::operator=(DbusProxy&& other) noexcept {
  if (this != &other) {
    stop();
    child_ = std::move(other.child_);
    lifeline_ = std::move(other.lifeline_);
    socket_ = std::exchange(other.socket_, {});
    folder_ = std::move(other.folder_);
  }
  return *this;
}

// Also runs on an object already emptied by a move. The process ends before the files are touched,
// so it can't make its socket after the removal.
void DbusProxy::stop() {
  lifeline_.reset();
  if (!child_.reaped()) (void)child_.kill_and_wait();
  if (!socket_.empty()) {
    std::error_code ec;
    fs::remove(socket_, ec);
    if (folder_) fs::remove(socket_.parent_path(), ec);  // only when empty
    socket_.clear();
  }
  folder_.reset();
}

// The copy keeps the pipe's read end open, so while a caller holds it the proxy doesn't see our
// end close, even after lifeline_ is reset. It is invalid when the duplication fails.
util::UniqueFd DbusProxy::ready_signal() const {
  return util::UniqueFd(lifeline_ ? ::fcntl(lifeline_.get(), F_DUPFD_CLOEXEC, 0) : -1);
}

util::Result<DbusProxy> spawn(const std::string& bus_address, const fs::path& socket_path) {
  if (bus_address.empty()) return util::err("DBUS_SESSION_BUS_ADDRESS empty; can't broker user D-Bus");
  if (socket_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(socket_path.parent_path(), ec);
    if (ec) return util::err(util::format("create dest socket parent: {}", ec.message()));
  }
  auto program = process::find_on_path("xdg-dbus-proxy", util::env_or_empty("PATH"));
  if (!program) return util::err(util::format("spawn xdg-dbus-proxy: {}", util::os_error_text(ENOENT)));
  // It writes one byte to its --fd once its socket listens, and ends when
  // the other end closes.
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of unrelated children: a stray read end would hide our
  // closing from the proxy, a stray write end the proxy's exit from us.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return util::err(util::format("spawn xdg-dbus-proxy: {}", util::os_error_text(errno)));
  // Our copy of the write end closes when this function returns; otherwise the proxy's exit would
  // never read as end of file.
  util::UniqueFd ours(pipe_fds[0]), theirs(pipe_fds[1]);
  process::Spec spec;
  spec.argv = {program->native(), util::format("--fd={}", kLifelineFd)};
  for (auto& a : proxy_arguments(bus_address, socket_path)) spec.argv.push_back(std::move(a));
  spec.env = {};
  spec.fds = {{kLifelineFd, theirs.get()}};  // its standard streams: /dev/null
  spec.group = process::Group::New;
  // The umask is process-wide, so it is set in the child and ours stays as it was.
  spec.before_exec = &private_umask;
  auto child = process::spawn(spec);
  if (!child.ok()) return util::err(util::format("spawn xdg-dbus-proxy: {}", util::os_error_text(child.error().error_number)));
  // Success means started, not yet listening. folder_ is still empty here, so without own_folder
  // only the socket is removed later, not its parent.
  return DbusProxy(std::move(child).value(), std::move(ours), socket_path);
}

SessionFolder::SessionFolder(SessionFolder&& other) noexcept
    : bus_address_(std::move(other.bus_address_)), path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

SessionFolder& SessionFolder::operator=(SessionFolder&& other) noexcept {
  if (this != &other) {
    remove();
    bus_address_ = std::move(other.bus_address_);
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void SessionFolder::remove() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);  // only when empty: what a proxy made there is its own to remove
    path_.clear();
  }
  fd_.reset();
}

// An empty optional lets the session go on without a bus; an error means a bus was found but its
// folder could not be made.
util::Result<std::optional<SessionFolder>> prepare_for_session(const util::Uuid& session_id) {
  if (!process::find_on_path("xdg-dbus-proxy", util::env_or_empty("PATH"))) return std::optional<SessionFolder>();
  std::string bus = session_bus_address();
  if (bus.empty()) {
    util::log::warn(kLogTarget, "no session bus (DBUS_SESSION_BUS_ADDRESS empty, no $XDG_RUNTIME_DIR/bus): the sandbox gets none");
    return std::optional<SessionFolder>();
  }
  fs::path folder = folder_path_for(session_id);
  auto made = make_private_folder(folder);
  if (!made.ok()) return util::err(made.error());
  return std::optional<SessionFolder>(SessionFolder(std::move(bus), std::move(folder), std::move(made).value()));
}

util::Result<DbusProxy> start_in(SessionFolder folder) {
  auto started = spawn(folder.bus_address_, folder.path_ / kSocketName);
  if (!started.ok()) return util::err(started.error());  // the folder goes with `folder`
  DbusProxy proxy = std::move(started).value();
  // Has to happen before `folder` is destroyed: the proxy may not have made its socket yet, and
  // the still empty folder would be removed under it.
  folder.path_.clear();  // the proxy's now, removed with its socket
  proxy.own_folder(std::move(folder.fd_));
  return proxy;
}

}  // namespace holvik::sandbox::dbus_proxy
