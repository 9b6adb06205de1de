#pragma once
// One host path a framework adds to a sandbox, bound at the same path
// inside it: read-only or read-write; a path under "/dev/" is a device bind.
#include <filesystem>
#include <string>

namespace holvik::frameworks {

struct FrameworkBind {
  enum class Kind { Ro, Rw };
  Kind kind = Kind::Ro;
  std::filesystem::path path;

  static FrameworkBind ro(std::filesystem::path p) { return {Kind::Ro, std::move(p)}; }
  static FrameworkBind rw(std::filesystem::path p) { return {Kind::Rw, std::move(p)}; }
  bool operator==(const FrameworkBind&) const = default;
};

// "ro" or "rw".
inline const char* kind_word(FrameworkBind::Kind kind) { return kind == FrameworkBind::Kind::Ro ? "ro" : "rw"; }

}  // namespace holvik::frameworks
