#pragma once
// An environment (the page calls it a project): a named set of host folders
// and everything that shapes the sandboxes launched for it. This header holds
// the record, its enumerations, the store's error type and the format of
// environments.json.
//
// The file is the user's only copy of these settings and is read back at
// every start, so its reader is strict and total: one wrong member fails the
// whole file (start-up then stops with the reason) instead of loading a
// half-understood set that the next write would make permanent. Its writer
// produces one fixed byte layout, so an unchanged store writes an identical
// file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/strict_json.hpp"
#include "util/uuid.hpp"

namespace holvik::environment {

enum class WriteMode { direct, overlay };
enum class EnvironmentState { secured, paused, closed };
enum class NetworkIsolation { shared, strict, filtered };

// The words the enumerations travel as (lower case, matched exactly).
std::string_view word(WriteMode m);
std::string_view word(EnvironmentState s);
std::string_view word(NetworkIsolation n);
std::optional<WriteMode> parse_write_mode(std::string_view w);
std::optional<EnvironmentState> parse_environment_state(std::string_view w);
std::optional<NetworkIsolation> parse_network_isolation(std::string_view w);

struct ResourceLimits {
  std::optional<uint32_t> cpu_percent;
  std::optional<uint64_t> memory_mb;
  std::optional<uint32_t> max_tasks;
  bool operator==(const ResourceLimits&) const = default;
};

struct Environment {
  util::Uuid id;
  std::string name;
  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> disabled_folders;
  std::vector<std::filesystem::path> readonly_folders;
  std::vector<std::string> blocked_hosts;
  std::optional<std::vector<std::string>> vault_keys;  // none: every key allowed
  std::vector<std::string> frameworks;
  std::vector<std::string> tool_profile_ids;
  WriteMode write_mode = WriteMode::direct;
  std::optional<WriteMode> active_write_mode;
  EnvironmentState state = EnvironmentState::secured;
  std::vector<std::string> paused_tool_profile_ids;
  int64_t created_at = 0;    // Unix seconds, UTC
  int64_t last_used_at = 0;  // Unix seconds, UTC
  ResourceLimits resource_limits;
  NetworkIsolation network_isolation = NetworkIsolation::shared;
  bool frozen = false;

  // `folders` in order, without those that a `disabled_folders` entry names
  // (component-wise path equality).
  std::vector<std::filesystem::path> enabled_folders() const;

  bool operator==(const Environment&) const = default;
};

struct EnvironmentError {
  enum class Kind { Io, Json, NotFound, NoFolders };
  Kind kind = Kind::Io;
  std::string path;   // Io, Json: the path as displayed (invalid UTF-8 as U+FFFD)
  std::string cause;  // Io, Json: the operating system's or the JSON reader's text
  util::Uuid id;      // NotFound

  static EnvironmentError io(const std::filesystem::path& path, std::string cause);
  static EnvironmentError json(const std::filesystem::path& path, std::string cause);
  static EnvironmentError not_found(const util::Uuid& id);
  static EnvironmentError no_folders();
  bool operator==(const EnvironmentError&) const = default;
};

// "IO error on {}: {}", "JSON error on {}: {}", "project `{}` not found",
// "project must have at least one folder".
std::string error_text(const EnvironmentError& e);

// The record as JSON: all eighteen members in their fixed order, unset
// optional values as null, resource_limits always an object of three.
// Paths that are not valid UTF-8 appear with U+FFFD (command results); the
// file writer refuses them instead.
Json json_of(const Environment& e);
Json json_of(const ResourceLimits& l);

// The content of environments.json: environments by the id they are filed
// under, in ascending id order.
using Persisted = std::map<util::Uuid, Environment>;

// Reads the file content. Errors are the reader's description (with line and
// column); the store wraps them as `Json` naming the file.
util::Result<Persisted> parse_environments_file(std::string_view bytes);

// Writes the file content, two-space indented, without a final line break.
// Fails with "path contains invalid UTF-8 characters" when a path (or any
// other text) cannot be written as UTF-8.
util::Result<std::string> write_environments_file(const Persisted& environments);

}  // namespace holvik::environment
