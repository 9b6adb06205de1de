#include "sandbox/bubblewrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "sandbox/dbus_proxy.hpp"
#include "sandbox/folder_check.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/machine_id.hpp"
#include "sandbox/path_ops.hpp"
#include "sandbox/planner.hpp"
#include "sandbox/policy_paths.hpp"
#include "sandbox/private_key.hpp"
#include "sandbox/seccomp.hpp"
#include "sandbox/startup_files.hpp"
#include "sandbox/trust.hpp"
#include "sandbox/x11.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::sandbox::bubblewrap {

namespace detail {

namespace {

constexpr std::string_view kSystemPaths[] = {
    "/lib",        "/lib64",     "/bin",          "/sbin",      "/etc/alternatives",  "/usr/local",
    "/opt",        "/sys/devices/system/cpu",     "/etc/passwd", "/etc/group",       "/etc/hostname",
    "/etc/hosts",  "/etc/nsswitch.conf",          "/etc/resolv.conf",                "/etc/ssl"};

// Devices no framework gets: other terminals (reading one steals its
// input), input devices (keylogging, injection), raw memory, and the host's
// shared memory.
constexpr std::string_view kUnsharedDevices[] = {"/dev/pts",  "/dev/ptmx", "/dev/console", "/dev/tty",
                                                 "/dev/input", "/dev/uinput", "/dev/mem", "/dev/kmem",
                                                 "/dev/port", "/dev/shm"};

bool valid_variable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A WAYLAND_DISPLAY value that names one socket inside the runtime
// directory. Anything else ("", ".", "..", a path) would name the runtime
// directory itself or a place outside it.
bool plain_socket_name(std::string_view w) {
  return !w.empty() && w != "." && w != ".." && w.find('/') == std::string_view::npos &&
         w.find('\0') == std::string_view::npos;
}

// Where the display's cookies are inside the sandbox (its own /tmp).
constexpr char kSandboxXauthority[] = "/tmp/.holvik-Xauthority";

constexpr char kHomeWriteRefusal[] = "it leads into the home outside the workspace";

}  // namespace

std::vector<fs::path> Planner::own_state_dirs() const {
  std::vector<fs::path> dirs;
  auto add_base = [&](const char* var, const fs::path& fallback_rel) {
    if (auto v = host_.env(var); v && !v->empty()) dirs.push_back(fs::path(*v) / "holvik-desktop");
    if (home_) dirs.push_back(*home_ / fallback_rel / "holvik-desktop");
  };
  add_base("XDG_CONFIG_HOME", ".config");
  add_base("XDG_STATE_HOME", ".local/state");
  add_base("XDG_DATA_HOME", ".local/share");
  add_base("XDG_CACHE_HOME", ".cache");
  // The synthetic machine-ids of every environment and the private caches.
  if (config_dir_) dirs.push_back(*config_dir_ / "ephemeral");
  return dirs;
}

std::string Planner::refusal(const fs::path& as_given, const Checked& c, Origin origin) const {
  for (const fs::path* form : {&c.dest, &c.src}) {
    if (util::same_path(*form, "/")) return "it would expose the whole file system";
    for (const auto& owned : owned_mounts_)
      if (path_at_or_under(owned, *form))
        return util::format("the sandbox keeps its own {}", text_of(owned));
  }
  if (origin == Origin::Profile || origin == Origin::InstallRoot) {
    // /run holds the runtime directory (session bus, agents, the socket
    // token), the system bus and container engines' sockets (root on the
    // host for members of their group). Devices come only from frameworks.
    for (const fs::path* form : {&c.dest, &c.src})
      for (const char* host_only : {"/proc", "/dev", "/run"})
        if (path_at_or_under(*form, host_only)) return util::format("host {} is not shared", host_only);
  }
  if (origin == Origin::Folder)
    if (auto why = folder_refusal(as_given, homes_, c.src)) return *why;
  if (origin == Origin::Framework)
    for (const fs::path* form : {&c.dest, &c.src})
      for (auto dev : kUnsharedDevices)
        if (path_at_or_under(*form, fs::path(dev))) return util::format("{} is not shared", dev);
  for (const fs::path* form : {&c.dest, &c.src})
    for (const auto& own : own_state_)
      if (path_at_or_under(*form, own)) return "holvik's own state is not shared";
  // A project folder that is itself a credential store (or lies inside
  // one) is refused like the stores a broader bind brings in are masked:
  // choosing ~/.ssh as a folder must not hand the tool the keys. The
  // workspace reaches the sandbox through the profile's {workspace}
  // entries, so those are held to the same rule whatever the profile's tier.
  if (origin == Origin::Folder || (origin == Origin::Profile && workspace_is_credential_store_ &&
                                   (path_at_or_under(c.dest, workspace_.dest) ||
                                    path_at_or_under(c.src, workspace_.src)))) {
    for (const fs::path* form : {&as_given, &c.dest, &c.src})
      if (trust::classify(*form, homes_) == severity::Severity::Credentials)
        return "a credential store is not shared";
    if (origin == Origin::Profile) return "a credential store is not shared";
  }
  if (origin == Origin::Profile && spec_.profile.trust_tier != profile::TrustTier::BuiltIn) {
    for (const fs::path* form : {&as_given, &c.dest, &c.src})
      if (auto s = trust::classify(*form, homes_))
        return util::format("sensitive location ({})", severity::text(*s));
  }
  if (origin == Origin::InstallRoot) {
    // A folder of executables (~/.local/bin, a toolchain) is bound
    // read-only; ~/.local, ~/.config and the like hold far more than the
    // tool (secret stores, histories, other programs' tokens): the
    // executable's own folder is bound instead.
    for (const fs::path* form : {&c.dest, &c.src}) {
      auto s = trust::classify(*form, homes_);
      if (s && *s != severity::Severity::Config) return util::format("too broad ({})", severity::text(*s));
    }
  }
  if (origin == Origin::Profile &&
      (path_at_or_under(c.dest, workspace_.dest) || path_at_or_under(c.src, workspace_.src))) {
    if (!workspace_refusal_.empty()) return workspace_refusal_;
    // Judged again on the object found now: a workspace swapped for a
    // link since the start of the launch leads somewhere else.
    if (auto why = folder_refusal(c.dest, homes_, c.src)) return *why;
  }
  return {};
}

bool Planner::under_readonly_folder(const Checked& c) const {
  for (const auto* list : {&readonly_, &readonly_unbound_})
    for (const auto& f : *list)
      if (path_at_or_under(c.dest, f.dest) || path_at_or_under(c.src, f.src)) return true;
  return false;
}

bool Planner::in_bound_set(const Checked& c) const {
  for (const auto& f : bound_set_)
    if (path_at_or_under(c.dest, f.dest) || path_at_or_under(c.src, f.src)) return true;
  return false;
}

bool Planner::under_read_bind(const fs::path& p) const {
  for (const auto& r : read_binds_)
    if (path_at_or_under(p, r)) return true;
  return false;
}

void Planner::setenv_checked(const std::string& name, const std::string& value, std::string_view what) {
  if (!valid_variable_name(name) || value.find('\0') != std::string::npos) {
    note(util::format("{}: {} (not a valid variable; not set)", what, util::lossy_utf8(name)));
    return;
  }
  setenv(name, value);
}

SandboxPlan Planner::run() {
  plan_.ops.reserve(256);  // a tool's plan has a hundred or two: its room made once, not eight times over
  {
    fs::path seen = normalise_lexically(spec_.workspace);
    auto real = host_.canonical(spec_.workspace);
    workspace_ = {real.value_or(seen), seen};
    for (const fs::path* form : std::initializer_list<const fs::path*>{&spec_.workspace, &workspace_.dest, &workspace_.src})
      if (trust::classify(*form, homes_) == severity::Severity::Credentials) workspace_is_credential_store_ = true;
    if (auto why = folder_refusal(spec_.workspace, homes_, real)) {
      workspace_refusal_ = *why;
      note(util::format("workspace: {} (not bound: {})", text_of(spec_.workspace), *why));
    }
  }

  // Namespaces, hardening and the sandbox's own special file systems.
  flag("--die-with-parent");
  flag("--unshare-all");
  if (spec_.profile.fs_policy.network && !spec_.unshare_net) {
    flag("--share-net");
    if (host_.landlock_abi() < landlock::kScopesAbi)
      note(
          "abstract sockets: this kernel has no Landlock scopes (Linux 6.12 or later); with the shared network the "
          "tool can reach the session's abstract Unix sockets (an X server, agents). Prefer the filtered or no "
          "network mode.");
  }
  // Spelled out so that nested user namespaces can be disabled: a tool
  // inside must not build a namespace of its own with a fresh set of
  // capabilities to attack the kernel with.
  flag("--unshare-user");
  flag("--disable-userns");
  flag("--cap-drop", "ALL");
  flag("--seccomp", std::to_string(seccomp::kFilterFd));
  // Nothing of the application's own environment (API keys exported in the
  // user's shell profile among it) reaches the tool: only what follows.
  flag("--clearenv");
  op(Kind::Proc, "/proc");
  op(Kind::Dev, "/dev");
  // Host /tmp and /var/tmp hold other programs' sockets (X11, tmux, agents);
  // the tool gets empty ones of its own.
  op(Kind::Tmpfs, "/tmp");
  op(Kind::Tmpfs, "/var/tmp");

  // Fixed system paths and home toolchains.
  for (auto p : kSystemPaths)
    if (host_.exists(fs::path(p))) ro_bind_same(fs::path(p));
  if (home_)
    for (const char* tc : {".cargo", ".rustup"}) bind_home_folder_read_only(*home_ / tc);

  display_passthrough();

  // Read-only folders.
  for (const auto& f : spec_.readonly_folders) {
    auto c = locate(f);
    if (!c) {
      note(util::format("readonly folder: {}", text_of(f)));
      continue;
    }
    if (auto why = refusal(f, *c, Origin::Folder); !why.empty()) {
      // Not bound, but still nothing below it becomes writable.
      note(util::format("readonly folder: {} (not bound: {})", text_of(f), why));
      readonly_unbound_.push_back(*c);
      continue;
    }
    mount(Kind::RoBind, c->src, c->dest);
    readonly_.push_back(*c);
  }

  // The folders the profile's entries leave alone.
  auto is_readonly_folder = [&](const fs::path& f) {
    return std::any_of(spec_.readonly_folders.begin(), spec_.readonly_folders.end(),
                       [&](const fs::path& r) { return util::same_path(r, f); });
  };
  std::vector<fs::path> folders{spec_.workspace};
  folders.insert(folders.end(), spec_.extra_folders.begin(), spec_.extra_folders.end());
  for (const auto& f : folders)
    if (spec_.overlay_root || is_readonly_folder(f)) {
      auto real = host_.canonical(f);
      bound_set_.push_back({real.value_or(normalise_lexically(f)), normalise_lexically(f)});
    }

  profile_reads();
  machine_id();
  project_folders();
  install_roots();
  profile_writes();
  framework_binds();
  overlays();
  protect_git_controls();
  keep_readonly_folders_readonly();
  protect_host_run_locations();
  mask_hidden_locations();
  variables();

  op(Kind::ChDir, spec_.workspace.native());
  plan_.command.push_back(spec_.binary.native());
  plan_.command.insert(plan_.command.end(), spec_.args.begin(), spec_.args.end());
  return std::move(plan_);
}

void Planner::display_passthrough() {
  if (spec_.profile.launch.effective_ui() == profile::ToolUi::Cli) return;
  x11_display();
  for (const char* p : {"/etc/fonts", "/var/cache/fontconfig"})
    if (host_.exists(p)) ro_bind_same(p);
  if (home_) {
    for (const char* p : {".local/share/fonts", ".fonts"}) bind_home_folder_read_only(*home_ / p);
    // Font caches are memory-mapped and trusted by every program of the
    // user: a shared one written from inside would be read by host
    // programs. Each environment gets a private cache instead.
    fs::path cache = *config_dir_ / "ephemeral" / "fontconfig" / private_key(spec_.environment_id, workspace_.src);
    host_.make_dirs(cache);
    if (host_.exists(cache)) mount_fixed(Kind::Bind, cache, *home_ / ".cache/fontconfig");
  }
  const fs::path& r = runtime_dir_;
  if (host_.exists(r)) {
    op(Kind::Tmpfs, r.native());
    auto w = host_.env("WAYLAND_DISPLAY");
    if (w && util::is_valid_utf8(*w) && plain_socket_name(*w)) {
      for (const std::string& name : {*w, *w + ".lock"})
        if (host_.exists(r / name)) mount_fixed(Kind::Bind, r / name, r / name);
      if (auto entries = host_.list_dir(r)) {
        std::string prefix = *w + "-cursor-shm-";
        for (const auto& e : *entries)
          if (util::lossy_utf8(e).starts_with(prefix)) mount_fixed(Kind::Bind, r / e, r / e);
      }
    }
    if (spec_.dbus_proxy_folder)
      bind_bus_folder(*spec_.dbus_proxy_folder, r);
    else
      note(
          "dbus: user D-Bus left unbound (xdg-dbus-proxy not available) — install xdg-dbus-proxy to enable "
          "filtered notifications + xdg-desktop-portal access");
  }
  // DISPLAY and XAUTHORITY are the sandbox's own (x11_display).
  for (const char* var : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE"}) {
    auto v = host_.env(var);
    if (v && !v->empty() && util::is_valid_utf8(*v) && v->find('\0') == std::string::npos) setenv(var, *v);
  }
}

// The user's X display, by its path socket alone, at a number whose
// abstract name nobody holds where the sandbox shares the host's network
// and the kernel scopes abstract sockets (x11.hpp says why); and its
// cookies, copied.
void Planner::x11_display() {
  auto display = host_.env("DISPLAY");
  if (!display || display->empty() || !util::is_valid_utf8(*display) || display->find('\0') != std::string::npos)
    return;
  auto local = x11::local_display(*display);
  if (!local) {
    // A display over TCP (ssh's forwarding): reached through the network.
    setenv("DISPLAY", *display);
    return;
  }
  const fs::path socket = util::format("/tmp/.X11-unix/X{}", local->number);
  if (!host_.exists(socket)) {
    note(util::format("x11: {} (not bound: no such socket)", text_of(socket)));
    return;
  }
  // Every user may make entries in /tmp/.X11-unix: where the display has
  // no socket of its own, another user's link there (to a file the user
  // alone may read) or socket (a server that would get the tool's window
  // and cookie) must not be bound. Only the socket itself, the user's or
  // the system's.
  auto opened = host_.open_source(socket);
  struct stat st {};
  if (!opened || !util::same_path(opened->where, socket) ||
      (opened->fd && (::fstat(opened->fd.get(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
                      (st.st_uid != host_.uid() && st.st_uid != 0)))) {
    note(util::format("x11: {} (not bound: not a socket of this user or of the system)", text_of(socket)));
    return;
  }
  unsigned inside = local->number;
  const bool shared_net = spec_.profile.fs_policy.network && !spec_.unshare_net;
  if (shared_net && host_.landlock_abi() >= landlock::kScopesAbi) {
    constexpr size_t kUnixTableCap = 8 * 1024 * 1024;
    inside = x11::free_display_number(host_.read_head("/proc/net/unix", kUnixTableCap).value_or(""), local->number);
  }
  mount(Kind::RoBind, socket, util::format("/tmp/.X11-unix/X{}", inside), std::move(opened));
  note("x11: socket bound — sandboxed GUI clients can keylog/inject input across this X server. Prefer Wayland.");
  setenv("DISPLAY", util::format(":{}{}", inside, local->screen));

  // libXau's own fallback when XAUTHORITY is unset.
  std::optional<fs::path> authority;
  if (auto x = host_.env("XAUTHORITY"); x && !x->empty())
    authority = fs::path(*x);
  else if (home_)
    authority = *home_ / ".Xauthority";
  if (!authority || !config_dir_) return;
  constexpr size_t kAuthorityCap = 1024 * 1024;
  auto file = host_.read_head(*authority, kAuthorityCap);
  std::string hostname = host_.read_head("/proc/sys/kernel/hostname", 256).value_or("");
  while (!hostname.empty() && hostname.back() == '\n') hostname.pop_back();
  std::string cookies = file ? x11::display_cookies(*file, local->number, hostname) : std::string();
  if (cookies.empty()) return;  // a server without cookies (or none we can read): nothing to hand over
  fs::path dir = *config_dir_ / "ephemeral" / "xauthority";
  host_.make_private_dirs(dir);
  fs::path copy = dir / private_key(spec_.environment_id, workspace_.src);
  if (host_.read_head(copy, cookies.size() + 1) != cookies && !host_.write_file(copy, cookies)) {
    note(util::format("x11: {} (its cookies could not be copied)", text_of(*authority)));
    return;
  }
  mount_fixed(Kind::RoBind, copy, kSandboxXauthority);
  setenv("XAUTHORITY", kSandboxXauthority);
}

// The proxy's folder is bound as the object its owner made and holds, read
// only (the tool may connect to the socket, not replace it), and its
// socket is the runtime directory's "bus", where clients look for the
// session bus. The socket may not be there yet: the tool waits for it.
void Planner::bind_bus_folder(const BusFolder& folder, const fs::path& runtime) {
  struct stat st {};
  util::UniqueFd held(folder.fd < 0 ? -1 : ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0));
  if (!held || ::fstat(held.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    note(util::format("dbus: {} (not bound: not a private folder of ours)", text_of(folder.path)));
    return;
  }
  const fs::path inside = runtime / "holvik-bus";
  int target = kFirstSourceFd + static_cast<int>(plan_.sources.size());
  plan_.sources.push_back(HeldSource{std::move(held), target, folder.path});
  op(Kind::RoBindFd, folder.path.native(), inside.native(), std::to_string(target));
  op(Kind::Symlink, (inside / dbus_proxy::kSocketName).native(), (runtime / "bus").native());
}

void Planner::profile_reads() {
  const std::vector<fs::path> private_writes = this->private_writes();
  for (const auto& e : spec_.profile.fs_policy.reads) {
    auto p = resolve_policy_path(e, spec_.workspace, home_, config_dir_);
    if (!p) {
      note(util::format("read: {} (unresolved placeholder)", util::lossy_utf8(e)));
      continue;
    }
    if (covered_by_private_write(*p, private_writes)) continue;
    auto c = locate(*p);
    if (!c) {
      note(util::format("read: {}", util::lossy_utf8(e)));
      continue;
    }
    if (in_bound_set(*c)) continue;
    if (util::same_path(c->dest, "/etc/machine-id")) {
      machine_id_requested_ = true;
      continue;
    }
    if (auto why = refusal(*p, *c, Origin::Profile); !why.empty()) {
      note(util::format("read: {} (not bound: {})", util::lossy_utf8(e), why));
      continue;
    }
    if (home_ && startup_files::is_shell_startup_file(c->dest, *home_)) {
      bind_startup_copy(e, *c);
      continue;
    }
    mount(Kind::RoBind, c->src, c->dest);
    read_binds_.push_back(c->dest);
    if (!util::same_path(c->src, c->dest)) read_binds_.push_back(c->src);
  }
}

// A shell start-up file: a copy without the lines that set a secret, at
// the file's place (startup_files.hpp).
void Planner::bind_startup_copy(const std::string& entry, const Checked& c) {
  constexpr size_t kStartupCap = 1024 * 1024;
  auto text = host_.read_head(c.src, kStartupCap + 1);
  if (!text || text->size() > kStartupCap || !config_dir_) {
    note(util::format("read: {} (not bound: {})", util::lossy_utf8(entry),
                      text ? "a start-up file larger than 1 MiB" : "not a readable file"));
    return;
  }
  size_t left_out = 0;
  const std::string copy_text = startup_files::without_secret_exports(*text, &left_out);
  fs::path dir = *config_dir_ / "ephemeral" / "startup" / private_key(spec_.environment_id, workspace_.src);
  host_.make_private_dirs(dir);
  fs::path copy = dir / c.dest.filename();
  // Written only when it changed (as the machine-id).
  if (host_.read_head(copy, copy_text.size() + 1) != copy_text && !host_.write_file(copy, copy_text)) {
    note(util::format("read: {} (not bound: its copy could not be written)", util::lossy_utf8(entry)));
    return;
  }
  if (left_out > 0)
    note(util::format("read: {} (a copy without the {} line(s) that set a secret)", util::lossy_utf8(entry), left_out));
  mount_fixed(Kind::RoBind, copy, c.dest);
}

void Planner::machine_id() {
  if (!machine_id_requested_ || !home_) return;
  fs::path dir = *config_dir_ / "ephemeral" / "machine-id";
  host_.make_dirs(dir);
  fs::path file = dir / private_key(spec_.environment_id, workspace_.src);
  // Written only when it does not hold the id already: rewriting a file in
  // place makes the file system flush it on close, on every launch.
  const std::string text = machine_id_text(spec_.environment_id, workspace_.src.native()) + "\n";
  if (host_.read_head(file, text.size() + 1) == text || host_.write_file(file, text))
    mount_fixed(Kind::RoBind, file, "/etc/machine-id");
}


void Planner::install_roots() {
  std::vector<fs::path> roots;
  add_install_root(spec_.binary, roots, host_);
  if (auto real = host_.canonical(spec_.binary); real && !util::same_path(*real, spec_.binary))
    add_install_root(*real, roots, host_);
  for (const auto& d : roots) {
    if (under_read_bind(d)) continue;
    auto c = locate(d);
    if (!c) continue;
    if (auto why = refusal(d, *c, Origin::InstallRoot); !why.empty()) {
      // Fall back to the directory that holds the executable, so the tool
      // still starts without exposing its too-broad root.
      fs::path holder = spec_.binary.parent_path();
      auto hc = locate(holder);
      if (hc && path_at_or_under(hc->dest, c->dest) && refusal(holder, *hc, Origin::InstallRoot).empty() &&
          !under_read_bind(hc->dest) && !under_read_bind(hc->src)) {
        note(util::format("install root: {} (not bound: {}; bound {} instead)", text_of(d), why, text_of(holder)));
        mount(Kind::RoBind, hc->src, hc->dest);
      } else {
        note(util::format("install root: {} (not bound: {})", text_of(d), why));
      }
      continue;
    }
    mount(Kind::RoBind, c->src, c->dest);
  }
}

void Planner::profile_writes() {
  for (const auto& e : spec_.profile.fs_policy.writes) {
    auto p = resolve_policy_path(e, spec_.workspace, home_, config_dir_);
    if (!p) {
      note(util::format("write: {} (unresolved placeholder)", util::lossy_utf8(e)));
      continue;
    }
    fs::path n = normalise_lexically(*p);
    if (in_bound_set({host_.canonical(*p).value_or(n), n})) continue;
    // A built-in tool's own home folders (its settings, sessions, caches)
    // and a user-written profile's caches are this environment's: the
    // host's copy holds what the host runs (hooks, extensions, start-up
    // scripts, build caches) and other projects' data.
    if (private_write(n)) {
      if (std::any_of(own_state_.begin(), own_state_.end(), [&](auto& own) { return path_at_or_under(n, own); }))
        note(util::format("write: {} (not bound: holvik's own state is not shared)", util::lossy_utf8(e)));
      else
        bind_private(n, "write");
      continue;
    }
    const bool home_refused = user_home_write_refused({&*p, &n});
    if (!host_.exists(*p) && home_ && path_strictly_under(n, *home_)) {
      if (home_refused) {
        note(util::format("write: {} (not bound: {})", util::lossy_utf8(e), kHomeWriteRefusal));
        continue;
      }
      make_home_dir(n);
    }
    auto c = locate(*p);
    if (!c) {
      note(util::format("write: {}", util::lossy_utf8(e)));
      continue;
    }
    if (in_bound_set(*c)) continue;
    if (auto why = refusal(*p, *c, Origin::Profile); !why.empty()) {
      note(util::format("write: {} (not bound: {})", util::lossy_utf8(e), why));
      continue;
    }
    if (home_refused || user_home_write_refused({&c->dest, &c->src})) {
      note(util::format("write: {} (not bound: {})", util::lossy_utf8(e), kHomeWriteRefusal));
      continue;
    }
    if (under_readonly_folder(*c)) {
      note(util::format("write: {} (inside a read-only folder; stays read-only)", util::lossy_utf8(e)));
      continue;
    }
    mount(Kind::Bind, c->src, c->dest);
  }
}

void Planner::make_home_dir(const fs::path& n) {
  fs::path existing = n;
  while (!host_.exists(existing) && existing.has_relative_path()) existing = existing.parent_path();
  auto real = host_.canonical(existing);
  bool inside = real && std::any_of(homes_.begin(), homes_.end(),
                                    [&](const fs::path& h) { return path_at_or_under(*real, h); });
  if (inside) host_.make_dirs(n);
}

void Planner::bind_private(const fs::path& p, std::string_view what) {
  fs::path n = normalise_lexically(p);
  if (!home_ || !path_strictly_under(n, *home_)) {
    note(util::format("{}: {} (not bound: only home folders get a private directory)", what, text_of(p)));
    return;
  }
  const bool there = host_.exists(n);
  if (there && !host_.is_dir(n)) {
    note(util::format("{}: {} (not bound: not a folder)", what, text_of(p)));
    return;
  }
  // A mount point inside another bind must exist there (bubblewrap cannot
  // make one in a read-only bind); elsewhere bubblewrap makes it itself.
  if (!there && std::any_of(bound_.begin(), bound_.end(), [&](const Bound& b) { return path_strictly_under(n, b.dest); }))
    make_home_dir(n);
  // The environment's folder first, so that it is the user's alone
  // whatever lies below it.
  host_.make_private_dirs(private_root());
  fs::path dir = private_dir(n);
  // The copy is the tools' to write: a link one left in it (to the host's
  // ~/.ssh, its autostart folder) must lead neither the folders made here
  // nor the bind out of it.
  if (!private_dir_unlinked(dir)) {
    note(util::format("{}: {} (not bound: a link in its private directory leads elsewhere)", what, text_of(p)));
    return;
  }
  host_.make_private_dirs(dir);
  if (!host_.is_dir(dir)) {
    note(util::format("{}: {} (not bound: its private directory could not be made)", what, text_of(p)));
    return;
  }
  BindPlace place = bind_place(dir);
  if (!place.opened) {
    note(util::format("{}: {} (not bound: a link in its private directory leads elsewhere)", what, text_of(p)));
    return;
  }
  if (!bind_opened(Kind::BindFd, place.real, n, std::move(place.opened))) return;
  bound_.push_back({place.real, n, true});
}

bool Planner::private_dir_unlinked(const fs::path& dir) const {
  const fs::path& root = private_root();
  fs::path existing = dir;
  while (path_strictly_under(existing, root) && !host_.exists(existing)) existing = existing.parent_path();
  // An entry there that does not lead anywhere is a dangling link: mkdir
  // would follow it.
  if (existing != dir) {
    const std::string next = dir.lexically_relative(existing).begin()->native();
    auto names = host_.list_dir(existing);
    if (!names || std::find(names->begin(), names->end(), next) != names->end()) return false;
  }
  auto real = host_.canonical(existing), real_root = host_.canonical(root);
  return real && real_root && util::same_path(*real, *real_root / remainder_under(existing, root));
}

void Planner::framework_binds() {
  for (const auto& fb : spec_.framework_binds) {
    if (fb.kind == frameworks::FrameworkBind::Kind::Env) {
      bind_private(fb.path, "framework");
      continue;
    }
    auto c = locate(fb.path);
    if (!c) {
      note(util::format("framework: {}", text_of(fb.path)));
      continue;
    }
    if (auto why = refusal(fb.path, *c, Origin::Framework); !why.empty()) {
      note(util::format("framework: {} (not bound: {})", text_of(fb.path), why));
      continue;
    }
    if (fb.kind == frameworks::FrameworkBind::Kind::Ro) {
      mount(Kind::RoBind, c->src, c->dest);
    } else if (path_at_or_under(c->dest, "/dev") && path_at_or_under(c->src, "/dev")) {
      mount(Kind::DevBind, c->src, c->dest);
    } else if (under_readonly_folder(*c)) {
      note(util::format("framework: {} (inside a read-only folder; stays read-only)", text_of(fb.path)));
    } else {
      mount(Kind::Bind, c->src, c->dest);
    }
  }
}


void Planner::protect_host_run_locations() {
  // A writable bind that holds a place the host runs from (a folder that
  // contains ~/.local/bin or ~/.bashrc) gets that place read-only again.
  std::vector<fs::path> places;
  for (const auto& h : homes_) {
    auto more = trust::host_run_locations(h);
    places.insert(places.end(), more.begin(), more.end());
  }
  std::vector<fs::path> done;
  const size_t binds = bound_.size();
  for (const auto& place : places) {
    auto real = host_.canonical(place);
    if (!real) continue;
    for (size_t i = 0; i < binds; ++i) {
      const Bound& b = bound_[i];
      if (!b.writable || !path_strictly_under(*real, b.src)) continue;
      fs::path at = join(b.dest, remainder_under(*real, b.src));
      if (std::any_of(done.begin(), done.end(), [&](auto& d) { return util::same_path(d, at); })) continue;
      done.push_back(at);
      bind_opened(Kind::RoBindFd, *real, at);
    }
  }
}

void Planner::mask_hidden_locations() {
  std::vector<fs::path> hidden = trust::credential_locations(home_);
  if (homes_.size() > 1) {
    auto more = trust::credential_locations(homes_[1]);
    hidden.insert(hidden.end(), more.begin(), more.end());
  }
  hidden.insert(hidden.end(), own_state_.begin(), own_state_.end());
  fs::path empty_file;
  std::vector<fs::path> masked;
  const size_t binds = bound_.size();
  for (const auto& location : hidden) {
    auto real = host_.canonical(location);
    if (!real) continue;
    for (size_t i = 0; i < binds; ++i) {
      const Bound& b = bound_[i];
      if (!path_strictly_under(*real, b.src)) continue;
      fs::path at = join(b.dest, remainder_under(*real, b.src));
      auto same = [&](const fs::path& x) { return util::same_path(x, at); };
      if (std::any_of(masked.begin(), masked.end(), same)) continue;
      // Bound on purpose at exactly this place (a built-in tool's own
      // configuration): leave it.
      if (std::any_of(bound_.begin(), bound_.end(), [&](const Bound& o) { return same(o.dest); })) continue;
      masked.push_back(at);
      if (host_.is_dir(*real)) {
        op(Kind::Tmpfs, at.native());
        op(Kind::RemountRo, at.native());
        continue;
      }
      if (empty_file.empty()) {
        if (!config_dir_) break;
        fs::path dir = *config_dir_ / "ephemeral";
        host_.make_dirs(dir);
        if (!host_.write_file(dir / "empty", "")) break;
        empty_file = dir / "empty";
      }
      if (auto real_empty = host_.canonical(empty_file)) bind_opened(Kind::RoBindFd, *real_empty, at);
    }
  }
}

void Planner::variables() {
  const auto& extra = spec_.profile.launch.env.extra;
  auto overridden = [&](const char* name) { return extra.count(name) > 0; };
  auto host_text = [&](const char* name) -> std::optional<std::string> {
    auto v = host_.env(name);
    if (!v || !util::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  if (home_ && !overridden("HOME")) setenv("HOME", home_->native());
  if (!overridden("PATH")) setenv("PATH", kSandboxPath);
  if (!overridden("USER"))
    if (auto v = host_text("USER")) setenv("USER", *v);
  if (!overridden("LANG")) setenv("LANG", host_text("LANG").value_or(kLangFallback));
  if (!overridden("TERM")) setenv("TERM", host_text("TERM").value_or(kTermFallback));

  std::string project_id = spec_.environment_id ? spec_.environment_id->hyphenated() : std::string();
  for (const auto& [name, value] : extra)
    setenv_checked(name, expand_template_value(value, spec_.workspace, home_, config_dir_, project_id), "env");
  for (const auto& [name, value] : spec_.secret_env) setenv_checked(name, value, "secret");

  if (spec_.proxy_port && spec_.profile.launch.env.inject_proxy) {
    std::string url = spec_.proxy_token
                          ? util::format("http://holvik:{}@{}:{}", *spec_.proxy_token, spec_.proxy_host,
                                         static_cast<unsigned>(*spec_.proxy_port))
                          : util::format("http://{}:{}", spec_.proxy_host, static_cast<unsigned>(*spec_.proxy_port));
    setenv("HTTPS_PROXY", url);
    setenv("HTTP_PROXY", url);
    setenv("NO_PROXY", kNoProxy);
  }
}

}  // namespace detail

namespace {

using Kind = Op::Kind;

}  // namespace

SandboxPlan plan_sandbox(const BwrapSpec& spec, Host& host) { return detail::Planner(spec, host).run(); }

BwrapArgs render(const SandboxPlan& plan) {
  BwrapArgs out;
  auto& v = out.argv;
  v.push_back("bwrap");
  for (const Op& o : plan.ops) {
    switch (o.kind) {
      case Kind::Flag:
        v.push_back(o.a);
        if (!o.b.empty()) v.push_back(o.b);
        break;
      case Kind::Proc: v.insert(v.end(), {"--proc", o.a}); break;
      case Kind::Dev: v.insert(v.end(), {"--dev", o.a}); break;
      case Kind::Tmpfs: v.insert(v.end(), {"--tmpfs", o.a}); break;
      case Kind::RoBind: v.insert(v.end(), {"--ro-bind", o.a, o.b}); break;
      case Kind::Bind: v.insert(v.end(), {"--bind", o.a, o.b}); break;
      case Kind::RoBindFd: v.insert(v.end(), {"--ro-bind-fd", o.c, o.b}); break;
      case Kind::BindFd: v.insert(v.end(), {"--bind-fd", o.c, o.b}); break;
      case Kind::DevBind: v.insert(v.end(), {"--dev-bind", o.a, o.b}); break;
      case Kind::RemountRo: v.insert(v.end(), {"--remount-ro", o.a}); break;
      case Kind::Overlay: v.insert(v.end(), {"--bind-fd", o.c, o.b}); break;
      case Kind::Symlink: v.insert(v.end(), {"--symlink", o.a, o.b}); break;
      case Kind::SetEnv: v.insert(v.end(), {"--setenv", o.a, o.b}); break;
      case Kind::ChDir: v.insert(v.end(), {"--chdir", o.a}); break;
    }
  }
  out.terminator = v.size();
  v.push_back("--");
  v.insert(v.end(), plan.command.begin(), plan.command.end());
  out.notes = plan.notes;
  out.mirrors = plan.mirrors;
  return out;
}

BwrapArgs render(SandboxPlan&& plan) {
  BwrapArgs out = render(static_cast<const SandboxPlan&>(plan));
  out.sources = std::move(plan.sources);
  return out;
}

std::optional<ArgsFdForm> args_fd_form(const BwrapArgs& args, int fd) {
  ArgsFdForm out;
  const auto& v = args.argv;
  size_t end = std::min(args.terminator, v.size());
  out.argv = {v.empty() ? std::string("bwrap") : v[0], "--args", std::to_string(fd)};
  for (size_t i = 1; i < end; ++i) {
    if (v[i].find('\0') != std::string::npos) return std::nullopt;
    out.payload += v[i];
    out.payload += '\0';
  }
  out.argv.insert(out.argv.end(), v.begin() + static_cast<std::ptrdiff_t>(end), v.end());
  return out;
}

BwrapArgs build_argv_impl(const BwrapSpec& spec) { return render(plan_sandbox(spec, real_host())); }

fs::path sandbox_runtime_dir(uid_t uid) { return fs::path("/run/user") / std::to_string(uid); }

}  // namespace holvik::sandbox::bubblewrap
