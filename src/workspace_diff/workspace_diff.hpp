#pragma once
// A session's workspace against the commit it had when the session began.
// At launch, before the tool starts, the workspace's HEAD commit is taken
// as the session's baseline; later the diff asks git for per-file line
// counts between that commit and the working tree and adds the files git
// does not track yet. Every git runs confined (see confined_git.hpp);
// untracked files are read here, without following any link, regular
// files only, each read bounded.
//
// Blocking: the launch pipeline and the commands call these from the
// blocking pool; diff_in_background does that and lets only a few diffs
// run at once, so a flood of requests never holds every blocking thread.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspace_diff/report.hpp"

namespace holvik::workspace_diff {

// Limits on what untracked files are read: a larger file counts 0 lines,
// and once the budget is spent the remaining files count 0.
inline constexpr size_t kUntrackedFileCap = 8u << 20;
inline constexpr size_t kUntrackedBudget = 64u << 20;

// The workspace's HEAD commit (hexadecimal object name), or nothing: not a
// repository, no commit yet, git unavailable or failing.
std::optional<std::string> snapshot_baseline(const std::filesystem::path& workspace);

// Never fails: problems show as the report's kind. Without a baseline the
// diff is taken against "HEAD".
DiffReport diff_against_baseline(const std::filesystem::path& workspace, const std::optional<std::string>& baseline);

// The line count of an untracked file `relative` below the directory
// `workspace_fd`: line feeds, plus one for a last line without one. 0 for
// anything that is not a regular file reached without links, is larger
// than kUntrackedFileCap or the `budget` left, or is not UTF-8 text. The
// file's size is taken from the budget when it is read.
uint32_t untracked_line_count(int workspace_fd, const std::string& relative, size_t& budget);

// diff_against_baseline on the blocking pool, at most two at a time.
asio::awaitable<DiffReport> diff_in_background(std::filesystem::path workspace, std::optional<std::string> baseline);

}  // namespace holvik::workspace_diff
