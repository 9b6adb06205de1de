/*
 * Moves a forked child into user and mount namespaces of its own and mounts overlays there before
 * it executes its program. prepare() runs in the parent, checks the paths and fills the
 * process-wide g_plan; enter() then works from that plan in the child and reports a failure as an
 * error number, which failure_text() puts into words. mirror_source() derives an overlay's mount
 * name from its upper directory, and mirror_held() looks for that name in the mount tables of
 * processes. mirror_support_in() runs the whole sequence on a scratch overlay, and
 * mirror_support() keeps its first answer.
 */
#include "sandbox/nested_namespaces.hpp"

#include <fcntl.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <optional>
#include <set>

#include "process/find.hpp"
#include "process/spawn.hpp"
#include "util/format.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::sandbox::nested {

namespace {

namespace fs = std::filesystem;

// What the next child does, written before fork and only read after it.
struct Plan {
  // False until prepare() has accepted everything; enter() then fails with EINVAL instead of
  // entering namespaces with empty id maps.
  bool ready = false;
  std::string uid_map, gid_map;
  bool new_net = false;
  std::vector<MirrorLayers> mirrors;
  std::vector<std::string> sources;  // each mirror's mount source (see mirror_source)
};
Plan g_plan;

// --- In the child: system calls and stack buffers only ---

int write_proc(const char* path, const std::string& text) noexcept {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text.data(), text.size());
  // The kernel takes an id map in a single write, so a short write is an error and is not
  // continued.
  int e = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return e;
}

// "/proc/self/fd/N" into buf.
void fd_path(int fd, char (&buf)[32]) noexcept {
  // A descriptor has at most 10 digits; with the 14-byte prefix and the terminator that is 25 of
  // the 32 bytes in buf.
  char digits[12];
  int n = 0;
  unsigned v = static_cast<unsigned>(fd);
  // Digits come out lowest first: 27 is stored as 7, 2 and copied from the end. The do loop gives
  // descriptor 0 its one digit.
  do digits[n++] = static_cast<char>('0' + v % 10);
  while ((v /= 10) != 0 && n < 11);
  constexpr char prefix[] = "/proc/self/fd/";
  std::memcpy(buf, prefix, sizeof prefix - 1);
  size_t at = sizeof prefix - 1;
  while (n > 0) buf[at++] = digits[--n];
  buf[at] = '\0';
}

// Opens path without following any link, in this namespace, and checks it
// is the object behind `handed` (device and inode). The new descriptor, or
// minus the error number.
int reopen_same(const std::string& path, int handed) noexcept {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // O_NOFOLLOW would guard the last component only; these flags refuse a link anywhere along the
  // path.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // These three errors mean the path no longer leads to a directory without links. Others, such as
  // EACCES, are passed on as they are.
  if (fd < 0) return errno == ELOOP || errno == ENOTDIR || errno == ENOENT ? -kLayerReplaced : -errno;
  struct stat now {}, then {};
  if (::fstat(static_cast<int>(fd), &now) != 0 || ::fstat(handed, &then) != 0 || now.st_dev != then.st_dev ||
      now.st_ino != then.st_ino) {
    ::close(static_cast<int>(fd));
    return -kLayerReplaced;
  }
  return static_cast<int>(fd);
}

int set_layer(int ctx, const char* key, int fd) noexcept {
  char path[32];
  // Naming the layer through its descriptor ties the overlay to the object just checked, even if
  // its path is renamed meanwhile.
  fd_path(fd, path);
  return ::syscall(SYS_fsconfig, ctx, FSCONFIG_SET_STRING, key, path, 0) == 0 ? 0 : errno;
}

// Mounts one overlay from fresh, checked layers, attaches it on top of the
// folder in this namespace and leaves its root on m.merged.
int mount_mirror(const MirrorLayers& m, const std::string& source) noexcept {
  int lower = reopen_same(m.lower_path, m.lower);
  if (lower < 0) return -lower;
  int upper = reopen_same(m.upper_path, m.upper);
  if (upper < 0) return -upper;
  int work = reopen_same(m.work_path, m.work);
  if (work < 0) return -work;
  int ctx = static_cast<int>(::syscall(SYS_fsopen, "overlay", FSOPEN_CLOEXEC));
  if (ctx < 0) return errno;
  int e = set_layer(ctx, "lowerdir", lower);
  // Each step runs only while e is 0, so the first error is the one returned.
  if (!e) e = set_layer(ctx, "upperdir", upper);
  if (!e) e = set_layer(ctx, "workdir", work);
  // An overlay mounted from a user namespace cannot use trusted.* attributes; this keeps its
  // bookkeeping in user.* ones.
  if (!e && ::syscall(SYS_fsconfig, ctx, FSCONFIG_SET_FLAG, "userxattr", nullptr, 0) != 0) e = errno;
  // The name every mount of it shows in /proc/<pid>/mountinfo, by which
  // Apply and Discard find a process still holding it.
  if (!e && ::syscall(SYS_fsconfig, ctx, FSCONFIG_SET_STRING, "source", source.c_str(), 0) != 0) e = errno;
  if (!e && ::syscall(SYS_fsconfig, ctx, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) e = errno;
  if (e) return e;
  int mnt = static_cast<int>(::syscall(SYS_fsmount, ctx, FSMOUNT_CLOEXEC, 0));
  if (mnt < 0) return errno;
  // bubblewrap binds only a mount attached in its namespace.
  if (::syscall(SYS_move_mount, mnt, "", lower, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) return errno;
  // The copy made by dup2 has no close-on-exec flag, so it outlives the exec while mnt itself does
  // not.
  if (::dup2(mnt, m.merged) < 0) return errno;
  // Each object opened beneath the merged directory without following a
  // link: what was written there in an earlier session (a link, a removal)
  // fails the launch rather than being bound instead.
  for (const auto& [path, number] : m.controls) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, mnt, path.c_str(), &how, sizeof how);
    // EXDEV is what RESOLVE_BENEATH gives for a path that leaves the merged directory, so it
    // counts as replaced too.
    if (fd < 0) return errno == ENOENT || errno == ELOOP || errno == EXDEV || errno == ENOTDIR ? kControlReplaced : errno;
    int e = ::dup2(static_cast<int>(fd), number) < 0 ? errno : 0;
    ::close(static_cast<int>(fd));
    if (e) return e;
  }
  // The overlay holds its own references to the layers, so it keeps working once these are closed.
  // Only m.merged and the control numbers stay open for the program.
  for (int fd : {ctx, mnt, lower, upper, work, m.lower, m.upper, m.work}) ::close(fd);
  return 0;
}

}  // namespace

util::Status prepare(unsigned uid, unsigned gid, bool new_net, const std::vector<MirrorLayers>& mirrors) {
  // The child opens these paths with c_str(), which a NUL byte would cut short, and a relative one
  // would depend on its working directory.
  for (const auto& m : mirrors)
    for (const std::string* p : {&m.lower_path, &m.upper_path, &m.work_path})
      if (p->empty() || p->front() != '/' || p->find('\0') != std::string::npos)
        return util::err(util::format("a mirror layer has no usable path: {}", util::lossy_utf8(*p)));
  // Numbers below 3 would replace the child's standard streams.
  for (const auto& m : mirrors)
    for (const auto& [path, number] : m.controls)
      if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos || number < 3)
        return util::err(util::format("a Mirror control path is not usable: {}", util::lossy_utf8(path)));
  // Formatting allocates memory, which the forked child must avoid, so the names are made here.
  std::vector<std::string> sources;
  for (const auto& m : mirrors) {
    auto source = mirror_source(m.upper_path);
    if (!source) return util::err(util::format("a mirror layer cannot be read: {}", util::lossy_utf8(m.upper_path)));
    sources.push_back(std::move(*source));
  }
  // With uid 1000 the map is "0 1000 1": one id, root inside and 1000 outside. A failed check
  // returns before this, leaving the earlier plan in place.
  g_plan = Plan{true, util::format("0 {} 1", uid), util::format("0 {} 1", gid), new_net, mirrors, std::move(sources)};
  return {};
}

std::optional<std::string> mirror_source(const std::filesystem::path& upper) {
  struct stat st {};
  // lstat does not follow a link at the end of the path, so a link to a directory yields nothing.
  if (::lstat(upper.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return util::format("holvik-mirror:{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

bool mirror_held(const std::filesystem::path& upper) {
  auto source = mirror_source(upper);
  if (!source) return false;
  // Inodes of the mount namespaces already read. A process whose namespace cannot be looked up is
  // read anyway, at the cost of a repeat.
  std::set<uint64_t> namespaces_seen;
  const uid_t me = ::geteuid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().native();
    struct stat st {};
    // Skips entries that are no process, processes that ended since the listing and, unless we are
    // root, those of other users.
    if (pid.find_first_not_of("0123456789") != std::string::npos || ::stat(it->path().c_str(), &st) != 0 ||
        (me != 0 && st.st_uid != me))
      continue;
    // One look per mount namespace where it can be told apart.
    if (struct stat ns {}; ::stat((it->path() / "ns/mnt").c_str(), &ns) == 0 && !namespaces_seen.insert(ns.st_ino).second)
      continue;
    std::ifstream in(it->path() / "mountinfo");
    for (std::string line; std::getline(in, line);) {
      // "… - overlay <source> <options>"
      size_t dash = line.find(" - overlay ");
      if (dash == std::string::npos) continue;
      // The separator " - overlay " is 11 characters long, so the rest starts at the source.
      std::string_view rest = std::string_view(line).substr(dash + 11);
      // The whole field is compared: a source ending in ":13" must not match one ending in ":131".
      if (rest.substr(0, rest.find(' ')) == *source) return true;
    }
  }
  return false;
}

int enter() noexcept {
  if (!g_plan.ready) return EINVAL;
  // Asked for in one call, the user namespace is created first and owns the others, so no
  // privilege on the host is needed for them.
  int flags = CLONE_NEWUSER | CLONE_NEWNS | (g_plan.new_net ? CLONE_NEWNET : 0);
  if (::unshare(flags) != 0) return errno;
  // The kernel refuses an unprivileged gid_map until setgroups is denied, so this write comes
  // before it.
  if (int e = write_proc("/proc/self/setgroups", "deny")) return e;
  if (int e = write_proc("/proc/self/uid_map", g_plan.uid_map)) return e;
  if (int e = write_proc("/proc/self/gid_map", g_plan.gid_map)) return e;
  if (g_plan.mirrors.empty()) return 0;
  // Nothing mounted here reaches the namespace it was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  for (size_t i = 0; i < g_plan.mirrors.size(); ++i)
    if (int e = mount_mirror(g_plan.mirrors[i], g_plan.sources[i])) return e;
  return 0;
}

std::string failure_text(int error_number) {
  if (error_number == kControlReplaced)
    return "a git control file in a Mirror folder's changes was removed or replaced by a link in an earlier session; "
           "review or discard the Mirror's changes before launching";
  if (error_number == kLayerReplaced)
    return "a Mirror folder (or its mirror directory) was replaced while the sandbox was being set up; nothing was "
           "mounted";
  return util::format("could not set up the sandbox's namespaces and Mirror mounts: {}", util::os_error_text(error_number));
}

util::Status mirror_support_in(const std::string& scratch_dir) {
  const fs::path dir = fs::path(scratch_dir) / util::format(".mirror-check-{}", ::getpid());
  std::error_code ec;
  fs::remove_all(dir, ec);
  for (const char* sub : {"lower", "upper", "work"}) fs::create_directories(dir / sub, ec);
  // Runs on each return below. The overlay leaves work/work with no permissions, so the owner's
  // are restored first, or remove_all could not list it.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::permissions(dir / "work/work", fs::perms::owner_all, fs::perm_options::add, ignored);
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};
  if (ec) return util::err(util::format("{}: {}", kMirrorUnsupported, ec.message()));
  auto open_dir = [&](const char* sub) {
    return util::UniqueFd(::open((dir / sub).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  util::UniqueFd lower = open_dir("lower"), upper = open_dir("upper"), work = open_dir("work");
  // The scratch directory may itself be reached through a link, which reopen_same() would report
  // as a replaced layer.
  auto canonical = fs::canonical(dir, ec);
  if (!lower || !upper || !work || ec) return util::err(util::format("{}: the scratch directory cannot be opened", kMirrorUnsupported));
  auto t = process::find_on_path("true", "/usr/bin:/bin");
  if (!t) return util::err(util::format("{}: `true` not found", kMirrorUnsupported));

  // Held from prepare() until the plan is cleared, so that two checks in different threads do not
  // overwrite each other's g_plan.
  static std::mutex one_child_at_a_time;
  std::lock_guard lock(one_child_at_a_time);
  // Numbers 3 to 5 are filled from spec.fds below; 6 is where the child puts the merged directory.
  MirrorLayers layers{3, 4, 5, 6, (canonical / "lower").native(), (canonical / "upper").native(),
                      (canonical / "work").native()};
  if (auto ready = prepare(::getuid(), ::getgid(), false, {layers}); !ready.ok()) return ready;
  process::Spec spec;
  spec.argv = {t->native()};
  spec.fds = {{3, lower.get()}, {4, upper.get()}, {5, work.get()}};
  spec.before_exec = &enter;
  auto child = process::spawn(spec);
  g_plan = Plan{};
  if (!child.ok())
    return util::err(util::format("{} ({})", kMirrorUnsupported, util::os_error_text(child.error().error_number)));
  // A child still running after 10 seconds is killed and reaped before the scratch directory is
  // removed, and counts as no support.
  auto status = child.value().wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!status) child.value().kill_and_wait();
  if (!status || !status->success()) return util::err(util::format("{} (the check did not finish)", kMirrorUnsupported));
  return {};
}

util::Status mirror_support() {
  // The answer does not change while we run: asked once.
  static std::mutex guard;
  // A failure is kept as well, even one caused by the directory, and the lock makes other callers
  // wait for the first check.
  static std::optional<util::Status> answer;
  std::lock_guard lock(guard);
  if (!answer) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_STATE_HOME is ignored. With HOME unset as well, the check runs in
    // /tmp/.local/state/holvik-desktop.
    fs::path dir = state && *state == '/' ? fs::path(state) : fs::path(home ? home : "/tmp") / ".local/state";
    dir /= "holvik-desktop";
    std::error_code ec;
    fs::create_directories(dir, ec);
    answer = mirror_support_in(dir.native());
  }
  return *answer;
}

}  // namespace holvik::sandbox::nested
