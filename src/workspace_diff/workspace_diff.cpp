#include "workspace_diff/workspace_diff.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "async/blocking.hpp"
#include "async/semaphore.hpp"
#include "workspace_diff/confined_git.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::workspace_diff {

namespace fs = std::filesystem;

namespace {

// Taken while a launch waits: short. A diff may meet a large tree.
constexpr GitLimits kBaselineLimits{std::chrono::seconds(5), 4096};
constexpr GitLimits kDiffLimits{std::chrono::seconds(30), 16u << 20};

// The workspace as given (links followed: it is the user's own path),
// opened once: `.git` is looked for, git is shown, and untracked files are
// read in this very directory.
util::UniqueFd open_workspace(const fs::path& workspace) {
  return util::UniqueFd(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool is_object_name(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Files neither tracked nor ignored, each with its line count. Names come
// NUL-separated and are used as they are: trimming them would read another
// file than the one listed.
void append_untracked(int workspace_fd, std::vector<DiffFile>& files) {
  auto listed = run_confined_git(workspace_fd, {"ls-files", "--others", "--exclude-standard", "-z", "--", "."},
                                 kDiffLimits);
  if (!listed.ok()) return;
  size_t budget = kUntrackedBudget;
  for (std::string_view name : nul_fields(listed.value()))
    files.push_back(DiffFile{util::lossy_utf8(name) + " (new)", untracked_line_count(workspace_fd, std::string(name), budget), 0, "new"});
}

}  // namespace

uint32_t untracked_line_count(int workspace_fd, const std::string& relative, size_t& budget) {
  const size_t cap = std::min(kUntrackedFileCap, budget);
  // The name is the tool's: no link anywhere on the way, nothing above the
  // workspace, and the object itself must be a regular file before it is
  // opened for reading (a FIFO would block, a device could be endless).
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long found = ::syscall(SYS_openat2, workspace_fd, relative.c_str(), &how, sizeof how);
  if (found < 0) return 0;
  util::UniqueFd path_fd(static_cast<int>(found));
  struct stat st {};
  if (::fstat(path_fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap) return 0;
  // Reopened through our own descriptor: the very object just looked at.
  const std::string self = "/proc/self/fd/" + std::to_string(path_fd.get());
  util::UniqueFd fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  budget -= static_cast<size_t>(st.st_size);
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > cap) return 0;  // grew while read
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!util::is_valid_utf8(text)) return 0;
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return static_cast<uint32_t>(std::min<size_t>(lines, UINT32_MAX));
}

std::optional<std::string> snapshot_baseline(const fs::path& workspace) {
  util::UniqueFd ws = open_workspace(workspace);
  struct stat st {};
  if (!ws || ::fstatat(ws.get(), ".git", &st, 0) != 0) return std::nullopt;  // no sandbox started for nothing
  auto head = run_confined_git(ws.get(), {"rev-parse", "--verify", "--quiet", "HEAD"}, kBaselineLimits);
  if (!head.ok()) return std::nullopt;
  std::string text = util::trim_unicode(util::lossy_utf8(head.value()));
  // Only an object name is kept: the baseline is handed to git again later.
  if (!is_object_name(text)) return std::nullopt;
  return text;
}

DiffReport diff_against_baseline(const fs::path& workspace, const std::optional<std::string>& baseline) {
  DiffReport report;
  report.workspace_path = util::lossy_utf8(workspace.native());
  util::UniqueFd ws = open_workspace(workspace);
  struct stat st {};
  if (!ws || ::fstatat(ws.get(), ".git", &st, 0) != 0) {
    report.kind = DiffKind::non_git;
    return report;
  }
  const std::string ref = baseline && is_object_name(*baseline) ? *baseline : "HEAD";
  auto numstat = run_confined_git(
      ws.get(), {"diff", "--numstat", "-z", "--relative", "--no-ext-diff", "--no-textconv", "--no-color", ref, "--", "."},
      kDiffLimits);
  if (!numstat.ok()) {
    report.kind = DiffKind::error;
    return report;
  }
  report.files_changed = parse_numstat_z(numstat.value());
  append_untracked(ws.get(), report.files_changed);
  add_totals(report);
  report.kind = DiffKind::git;
  report.baseline_ref = ref;
  return report;
}

asio::awaitable<DiffReport> diff_in_background(fs::path workspace, std::optional<std::string> baseline) {
  static const auto gate = std::make_shared<async::AsyncSemaphore>(2);
  auto permit = co_await gate->acquire();
  auto work = [workspace = std::move(workspace), baseline = std::move(baseline)] {
    return diff_against_baseline(workspace, baseline);
  };
  co_return co_await async::on_blocking_pool(work);
}

}  // namespace holvik::workspace_diff
