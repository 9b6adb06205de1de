/*
 * Works out where the socket and its token file live from the environment and user id, and vets
 * the /tmp fallback directory. The path functions touch no file. A filled private_dir tells the
 * caller to pass ensure_private_dir before creating anything there.
 */
#include "ipc_socket/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/format.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace holvik::ipc_socket {

SocketPlace socket_place_for(const char* xdg_runtime_dir, uid_t uid) {
  // The null test comes first because getenv gives null for an unset variable. A relative "run/me"
  // falls through: uid 1000 then gets /tmp/holvik-1000/holvik.sock.
  if (xdg_runtime_dir && *xdg_runtime_dir && util::is_valid_utf8(xdg_runtime_dir) && xdg_runtime_dir[0] == '/')
    return {std::filesystem::path(xdg_runtime_dir) / "holvik.sock", std::nullopt};
  std::filesystem::path dir = util::format("/tmp/holvik-{}", static_cast<unsigned long>(uid));
  return {dir / "holvik.sock", dir};
}

std::filesystem::path socket_path() { return socket_place_for(std::getenv("XDG_RUNTIME_DIR"), ::getuid()).socket; }

std::filesystem::path token_path_for(const std::filesystem::path& socket) {
  auto token = socket;
  token += ".token";
  return token;
}

std::filesystem::path ipc_token_path() { return token_path_for(socket_path()); }

std::string generate_ipc_token() { return util::Uuid::new_v4().simple(); }

util::Status ensure_private_dir(const std::filesystem::path& dir, uid_t uid) {
  // EEXIST is accepted so that a directory from an earlier run is reused; the checks below apply
  // to both cases.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return util::err(util::format("cannot create {}: {}", dir, std::strerror(errno)));
  struct stat st {};
  // lstat describes a symbolic link itself, so a link to a directory fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return util::err(util::format("{}: {}", dir, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return util::err(util::format("{} is not a directory; refusing to serve there", dir));
  if (st.st_uid != uid)
    return util::err(util::format("{} belongs to user {}, not to this user; refusing to serve there", dir,
                                  static_cast<unsigned long>(st.st_uid)));
  // The mask keeps the set-id and sticky bits, so 01700 is refused as well as 0755.
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return util::err(util::format("{} has mode {} instead of 0700; refusing to serve there", dir, mode));
  }
  return {};
}

}  // namespace holvik::ipc_socket
