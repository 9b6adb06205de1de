#pragma once
// One path a framework adds to a sandbox, at the same path inside it:
//   - Ro: the host's own, read-only;
//   - Rw: the host's own, writable (devices and sockets; a path under
//     "/dev/" is a device bind);
//   - Env: a directory of this environment alone, kept under the
//     configuration directory and mounted at the path, so that caches and
//     downloads work while nothing the tool writes there reaches the host
//     or another environment. The host's own folder stays out of sight.
#include <filesystem>
#include <string>

namespace holvik::frameworks {

struct FrameworkBind {
  enum class Kind { Ro, Rw, Env };
  Kind kind = Kind::Ro;
  std::filesystem::path path;

  static FrameworkBind ro(std::filesystem::path p) { return {Kind::Ro, std::move(p)}; }
  static FrameworkBind rw(std::filesystem::path p) { return {Kind::Rw, std::move(p)}; }
  static FrameworkBind env(std::filesystem::path p) { return {Kind::Env, std::move(p)}; }
  bool operator==(const FrameworkBind&) const = default;
};

// "ro", "rw" or "env".
inline const char* kind_word(FrameworkBind::Kind kind) {
  switch (kind) {
    case FrameworkBind::Kind::Ro: return "ro";
    case FrameworkBind::Kind::Rw: return "rw";
    case FrameworkBind::Kind::Env: return "env";
  }
  return "ro";
}

}  // namespace holvik::frameworks
