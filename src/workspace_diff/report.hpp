#pragma once
// What a tool changed in a workspace since its session began, as git
// reports it, and the JSON the window and the local socket answer with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace holvik::workspace_diff {

enum class DiffKind {
  git,      // the diff ran
  non_git,  // the workspace is not a git working tree
  error,    // git could not be run or failed
};

struct DiffFile {
  std::string path;  // UTF-8 (invalid bytes replaced); renames as "old => new", new files with " (new)"
  uint32_t additions = 0;
  uint32_t deletions = 0;
  std::string status;  // "modified", "binary" or "new"
};

struct DiffReport {
  std::string workspace_path;  // as given, UTF-8 with replacement
  DiffKind kind = DiffKind::error;
  std::optional<std::string> baseline_ref;
  std::vector<DiffFile> files_changed;
  uint32_t total_additions = 0;
  uint32_t total_deletions = 0;
};

// One numstat record "ADDED<TAB>DELETED<TAB>PATH" as `git diff --numstat -z`
// writes it: nothing unless it holds two tabs; the path is all that follows
// the second tab (with -z a name is written raw, tabs and line feeds
// included). A count that is not an unsigned 32-bit decimal (a leading "+"
// allowed) is 0; "-" in either count is a binary file.
std::optional<DiffFile> parse_numstat_record(std::string_view record);

// The non-empty fields of git's NUL-separated (-z) output, in order.
std::vector<std::string_view> nul_fields(std::string_view output);

// The whole output of `git diff --numstat -z`, in output order. A record
// with an empty path is a rename or copy: its old and new names follow as
// the next two NUL-terminated fields.
std::vector<DiffFile> parse_numstat_z(std::string_view output);

// Sums over every file, each saturating at 4294967295 instead of wrapping.
void add_totals(DiffReport& report);

// Keys in their fixed order; "baseline_ref" left out when there is none.
Json report_json(const DiffReport& report);

}  // namespace holvik::workspace_diff
