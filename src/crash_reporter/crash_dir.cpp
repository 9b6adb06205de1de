// Where crash reports live. The state directory comes from XDG_STATE_HOME or
// HOME; only absolute values count, so a relative or empty variable cannot
// scatter reports into whatever the working directory happens to be.
//
// Without either variable the reports go under the shared /tmp, where any
// local user can create names first. There the per-user directory
// /tmp/holvik-desktop-{uid} is used only when it is a real directory (not a
// symbolic link) that we own with mode 0700; otherwise the crash directory is
// marked unusable and nothing is written into, listed from or read from it.
// Because /tmp is sticky, nobody else can replace our directory once checked.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crash_reporter/crash_files.hpp"
#include "util/format.hpp"

namespace holvik::crash_reporter::detail {
namespace fs = std::filesystem;
namespace {

bool absolute_value(const char* value) { return value != nullptr && value[0] == '/'; }

// Empty when the root may hold the crash directory; otherwise the reason.
std::string claim_private_root(const fs::path& root, unsigned uid) {
  bool created = ::mkdir(root.c_str(), 0700) == 0;
  if (!created && errno != EEXIST)
    return util::format("unsafe crash directory: cannot create {}: {}", root, std::strerror(errno));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0)
    return util::format("unsafe crash directory: cannot inspect {}: {}", root,
                        std::strerror(errno));
  if (S_ISLNK(st.st_mode))
    return util::format("unsafe crash directory: {} is a symbolic link", root);
  if (!S_ISDIR(st.st_mode))
    return util::format("unsafe crash directory: {} is not a directory", root);
  if (st.st_uid != uid)
    return util::format("unsafe crash directory: {} is owned by another user", root);
  // A directory we just made may have lost bits to a strict umask; one that
  // existed before with other bits may have been open to others meanwhile.
  if (created && (st.st_mode & 07777) != 0700) {
    if (::chmod(root.c_str(), 0700) != 0 || ::lstat(root.c_str(), &st) != 0) st.st_mode = 0;
  }
  if ((st.st_mode & 07777) != 0700)
    return util::format("unsafe crash directory: {} does not have mode 0700", root);
  return {};
}

}  // namespace

DirPlan plan_crash_dir(const char* xdg_state_home, const char* home, unsigned uid) {
  DirPlan plan;
  plan.uid = uid;
  if (absolute_value(xdg_state_home)) {
    plan.dir = fs::path(xdg_state_home) / "holvik-desktop" / "crashes";
  } else if (absolute_value(home)) {
    plan.dir = fs::path(home) / ".local" / "state" / "holvik-desktop" / "crashes";
  } else {
    plan.private_root = fs::path(util::format("/tmp/holvik-desktop-{}", uid));
    plan.dir = plan.private_root / "crashes";
  }
  return plan;
}

CrashDir prepare_crash_dir(const DirPlan& plan) {
  CrashDir dir{plan.dir, {}};
  if (!plan.private_root.empty()) {
    dir.refusal = claim_private_root(plan.private_root, plan.uid);
    if (!dir.usable()) return dir;
  }
  // New parents get the default mode; only the crash directory itself is
  // made private. Failures surface when a report is written or read.
  std::error_code ec;
  fs::create_directories(plan.dir, ec);
  (void)::chmod(plan.dir.c_str(), 0700);
  return dir;
}

}  // namespace holvik::crash_reporter::detail
