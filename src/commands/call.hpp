#pragma once
// What a command body sees: its shared objects, the application handle and
// its arguments, each taken by key in the order the body asks for them. A
// failed lookup or decoding throws CallError, which the dispatcher turns into
// the rejection; nothing after the failing argument is read.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "util/format.hpp"
#include "util/result.hpp"
#include "util/uuid.hpp"

namespace holvik::commands {

// Rejects the call with this JSON value (a text, or a record for the launch
// commands).
struct CallError {
  Json value;
};

class Call {
 public:
  Call(std::string name, Json args, bool bytes_payload, shell::AppHandle app)
      : name_(std::move(name)), args_(std::move(args)), bytes_(bytes_payload), app_(std::move(app)) {}

  const std::string& name() const { return name_; }
  const shell::AppHandle& app() const { return app_; }

  template <class T>
  std::shared_ptr<T> state(std::string_view key) const {
    auto object = app_.template try_state<T>();
    if (!object) throw CallError{state_missing_text(key)};
    return object;
  }

  std::string text(std::string_view key) const;
  std::filesystem::path path(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  std::vector<std::filesystem::path> paths(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
  std::optional<uint32_t> opt_u32(std::string_view key) const;
  std::optional<uint64_t> opt_u64(std::string_view key) const;
  // Any JSON value; absent or null is none.
  std::optional<Json> opt_value(std::string_view key) const;
  // A required argument that must be a JSON object; the body decodes it.
  Json object(std::string_view key) const;

 private:
  const Json* find(std::string_view key, bool required) const;
  [[noreturn]] void fail(std::string_view key, std::string_view cause) const;
  std::string state_missing_text(std::string_view key) const;

  std::string name_;
  Json args_;
  bool bytes_;
  shell::AppHandle app_;
};

// Parses an `environmentId` or `sessionId`; a malformed one rejects the call
// with "bad uuid: {}".
util::Uuid parse_id(std::string_view text);

inline const std::string& error_text(const std::string& e) { return e; }

// Returns the value, or rejects the call with the error's text. Module error
// types supply an error_text() overload found by argument-dependent lookup.
template <class T, class E>
T unwrap(util::Result<T, E> result) {
  if (!result.ok()) throw CallError{Json(error_text(result.error()))};
  return std::move(result).value();
}
template <class E>
void unwrap(util::Result<void, E> result) {
  if (!result.ok()) throw CallError{Json(error_text(result.error()))};
}
// The reader's description of a JSON value that has the wrong type for
// `expected`, such as "invalid type: integer `-1`, expected u32".
std::string type_mismatch(const Json& found, std::string_view expected);

}  // namespace holvik::commands
