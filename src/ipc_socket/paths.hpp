#pragma once
// Where the socket and its token live.
//
// With XDG_RUNTIME_DIR (a private directory the session manager made for
// this user) both go there. Without it they go into /tmp/holvik-{uid}/, a
// directory of our own: /tmp is shared, and a socket or token file that
// another user made there first (the sticky bit stops us removing it) would
// have our clients talk to them. That directory must be a real directory
// owned by this user with mode 0700, or the socket is not served at all.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace holvik::ipc_socket {

struct SocketPlace {
  std::filesystem::path socket;
  // The /tmp fallback directory, which start() creates and checks.
  std::optional<std::filesystem::path> private_dir;
};

// XDG_RUNTIME_DIR counts when it is set, valid UTF-8, not empty and
// absolute; otherwise the /tmp fallback for uid.
SocketPlace socket_place_for(const char* xdg_runtime_dir, uid_t uid);

// From this process's environment and real user id.
std::filesystem::path socket_path();
// The socket's path with ".token" appended to its file name.
std::filesystem::path ipc_token_path();
std::filesystem::path token_path_for(const std::filesystem::path& socket);

// 32 lower-case hexadecimal digits from a fresh random version-4 UUID.
std::string generate_ipc_token();

// Creates dir (mode 0700) when it is missing, then checks without following
// links that it is a directory owned by uid with mode 0700.
util::Status ensure_private_dir(const std::filesystem::path& dir, uid_t uid);

}  // namespace holvik::ipc_socket
