// The sandbox planner: walks a launch's profile, folders and frameworks and
// writes the sandbox plan as data. Private to the sandbox module: only
// bubblewrap.cpp and the planner_*.cpp files that hold its steps include it.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/bubblewrap.hpp"
#include "sandbox/git_controls.hpp"
#include "sandbox/host.hpp"
#include "sandbox/path_ops.hpp"
#include "sandbox/policy_paths.hpp"
#include "sandbox/private_key.hpp"
#include "sandbox/trust.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::sandbox::bubblewrap::detail {

using Kind = Op::Kind;

inline std::string text_of(const fs::path& p) { return util::lossy_utf8(p.native()); }

inline fs::path join(const fs::path& base, const fs::path& rest) { return rest.empty() ? base : base / rest; }

// Where a path to be bound came from; decides which checks apply.
enum class Origin { Profile, InstallRoot, Framework, Folder };

class Planner {
 public:
  Planner(const BwrapSpec& spec, Host& host) : spec_(spec), host_(host) {
    // A relative or empty HOME would turn "{home}" entries into paths
    // relative to wherever the program was started: treat it as unset.
    if (auto h = host.env("HOME"); h && !h->empty() && h->front() == '/') {
      home_ = fs::path(*h);
      config_dir_ = *home_ / ".config";
      homes_.push_back(*home_);
      if (auto real = host.canonical(*home_); real && !util::same_path(*real, *home_)) homes_.push_back(*real);
    }
    runtime_dir_ = sandbox_runtime_dir(host.uid());
    owned_mounts_ = {"/proc", "/dev", "/tmp", "/var/tmp", runtime_dir_};
    own_state_ = own_state_dirs();
  }

  SandboxPlan run();

 private:
  struct Bound {
    fs::path src, dest;
    bool writable;
  };
  struct Checked {
    fs::path src, dest;
  };

  std::vector<fs::path> own_state_dirs() const;
  void op(Kind k, std::string a = {}, std::string b = {}, std::string c = {}, std::string d = {}) {
    plan_.ops.push_back(Op{k, std::move(a), std::move(b), std::move(c), std::move(d)});
  }
  void flag(std::string option, std::string value = {}) { op(Kind::Flag, std::move(option), std::move(value)); }
  // Binds the object at `real`, the very path that was checked (links
  // already resolved: it is not resolved again, a link there now makes the
  // open fail), at `dest`: devices by name, everything else by an opened
  // descriptor. A folder the host runs from is never bound writable. False,
  // with a note, when nothing could be bound.
  bool mount(Kind k, const fs::path& real, const fs::path& dest, std::optional<OpenedSource> opened = {}) {
    if (k == Kind::DevBind) {
      op(k, real.native(), dest.native());
      bound_.push_back({real, dest, true});
      return true;
    }
    if (k == Kind::Bind && trust::runs_on_host(real, homes_)) {
      note(util::format("bind: {} (bound read-only: the host runs or trusts what lies in it)", text_of(dest)));
      k = Kind::RoBind;
    }
    if (!bind_opened(k == Kind::RoBind ? Kind::RoBindFd : Kind::BindFd, real, dest, std::move(opened))) return false;
    bound_.push_back({real, dest, k != Kind::RoBind});
    return true;
  }
  // Where `p` really is, to be bound there. A path no link leads through is
  // settled by opening it (the open refuses links, and the kernel then names
  // `p` itself) and comes with the object opened: most places a plan binds
  // are such, and one lookup finds and opens them. A path with links is
  // resolved, and opened where it leads when bound.
  struct BindPlace {
    fs::path real;
    std::optional<OpenedSource> opened;
  };
  BindPlace bind_place(const fs::path& p) {
    if (auto opened = host_.open_source(p); opened && util::same_path(opened->where, p)) {
      fs::path real = opened->where;
      return {std::move(real), std::move(opened)};
    }
    return {host_.canonical(p).value_or(p), std::nullopt};
  }
  // Opens `real` without following links (unless `opened` is that object,
  // opened already) and checks that the opened object is still the one
  // found there; the plan then holds it.
  bool bind_opened(Kind k, const fs::path& real, const fs::path& dest, std::optional<OpenedSource> opened = {}) {
    if (!opened) opened = host_.open_source(real);
    if (!opened || !util::same_path(opened->where, real)) {
      note(util::format("bind: {} (not bound: it changed while being checked)", text_of(real)));
      return false;
    }
    int target = kFirstSourceFd + static_cast<int>(plan_.sources.size());
    plan_.sources.push_back(HeldSource{std::move(opened->fd), target, real, k == Kind::RoBindFd});
    op(k, real.native(), dest.native(), std::to_string(target));
    return true;
  }
  // This environment's own folder, and the directory in it standing in
  // for a home folder.
  const fs::path& private_root() const {
    if (private_root_.empty())
      private_root_ = *config_dir_ / "ephemeral" / "env" / private_key(spec_.environment_id, workspace_.src);
    return private_root_;
  }
  fs::path private_dir(const fs::path& dest) const { return private_root() / remainder_under(dest, *home_); }
  void bind_private(const fs::path& p, std::string_view what);
  // Below the environment's folder, the existing part of `dir` is reached
  // through no link (the folder itself is ours; what lies in it, the tools').
  bool private_dir_unlinked(const fs::path& dir) const;
  // A write entry under the home (outside the workspace): bound from this
  // environment's own directory. A user-written profile's entry in a place
  // the tables refuse is not (it is refused further on).
  bool private_write(const fs::path& n) const {
    if (!home_ || !path_strictly_under(n, *home_) || path_at_or_under(n, workspace_.dest) ||
        path_at_or_under(n, workspace_.src))
      return false;
    return spec_.profile.trust_tier == profile::TrustTier::BuiltIn || !trust::classify(n, homes_);
  }
  // The write entries bound from this environment's own directory,
  // normalised.
  std::vector<fs::path> private_writes() const {
    std::vector<fs::path> out;
    for (const auto& e : spec_.profile.fs_policy.writes)
      if (auto w = resolve_policy_path(e, spec_.workspace, home_, config_dir_))
        if (fs::path wn = normalise_lexically(*w); private_write(wn)) out.push_back(std::move(wn));
    return out;
  }
  // A read entry that one of them covers: the environment's own directory
  // stands in for the host's (whose secrets, such as a notebook server's
  // token files, would otherwise be masked over it).
  static bool covered_by_private_write(const fs::path& read, const std::vector<fs::path>& private_writes) {
    fs::path n = normalise_lexically(read);
    return std::any_of(private_writes.begin(), private_writes.end(),
                       [&](const fs::path& w) { return path_at_or_under(n, w); });
  }
  // A user-written profile's write entry whose host form lies in the home
  // outside the workspace without being bound from a copy (a link in the
  // workspace that leads into the home; the trust check refuses the launch
  // first; this holds if it did not run).
  bool user_home_write_refused(std::initializer_list<const fs::path*> forms) const {
    if (spec_.profile.trust_tier == profile::TrustTier::BuiltIn) return false;
    const std::vector<fs::path> workspaces{workspace_.dest, workspace_.src};
    return std::any_of(forms.begin(), forms.end(),
                       [&](const fs::path* f) { return trust::home_write_refused(*f, homes_, workspaces); });
  }
  // mkdir -p below the home, only when the deepest existing ancestor
  // really lies in the home folder, not behind a link that leads elsewhere.
  void make_home_dir(const fs::path& n);
  // Fixed places of the system and of our own (not the tool's to change):
  // bound where they really are.
  void mount_fixed(Kind k, const fs::path& p, const fs::path& dest) {
    BindPlace place = bind_place(p);
    mount(k, place.real, dest, std::move(place.opened));
  }
  void ro_bind_same(const fs::path& p) { mount_fixed(Kind::RoBind, p, p); }
  void note(std::string text) { plan_.notes.push_back(std::move(text)); }
  void setenv(const std::string& name, const std::string& value) { op(Kind::SetEnv, name, value); }
  void setenv_checked(const std::string& name, const std::string& value, std::string_view what);

  // Why a path must not be bound, or empty when it may.
  std::string refusal(const fs::path& as_given, const Checked& c, Origin origin) const;
  // The mount source (links resolved) and mount point ("." and ".." taken
  // back) of an existing path; nothing when it does not exist.
  std::optional<Checked> locate(const fs::path& p) const {
    // The operating system would see a NUL byte as the end of the path:
    // what it resolved would not be what is mounted.
    if (p.native().find('\0') != std::string::npos) return std::nullopt;
    auto real = host_.canonical(p);
    if (!real || !host_.exists(p)) return std::nullopt;
    return Checked{*real, normalise_lexically(p)};
  }
  bool under_readonly_folder(const Checked& c) const;
  bool in_bound_set(const Checked& c) const;
  bool under_read_bind(const fs::path& p) const;

  // A fixed folder of the home (toolchains, fonts), bound where it really
  // is; a link that leads to something too broad is not followed.
  void bind_home_folder_read_only(const fs::path& p) {
    auto c = locate(p);
    if (!c) return;
    if (auto why = refusal(p, *c, Origin::InstallRoot); !why.empty()) {
      note(util::format("home folder: {} (not bound: {})", text_of(p), why));
      return;
    }
    mount(Kind::RoBind, c->src, c->dest);
  }
  void display_passthrough();
  void x11_display();
  void bind_startup_copy(const std::string& entry, const Checked& c);
  void bind_bus_folder(const BusFolder& folder, const fs::path& runtime);
  void protect_host_run_locations();
  void profile_reads();
  void machine_id();
  void project_folders();
  void install_roots();
  void profile_writes();
  void framework_binds();
  void overlays();
  void protect_git_controls();
  git_controls::Placeholders git_placeholders();
  void mirror_folder(const Checked& c, const fs::path& dir);
  void keep_readonly_folders_readonly();
  void mask_hidden_locations();
  void variables();

  const BwrapSpec& spec_;
  Host& host_;
  SandboxPlan plan_;
  std::optional<fs::path> home_, config_dir_;
  std::vector<fs::path> homes_;
  // The workspace as bound (links resolved) and as seen, and whether either
  // form is a credential store.
  Checked workspace_;
  bool workspace_is_credential_store_ = false;
  std::string workspace_refusal_;  // why the workspace is not bound, or empty
  fs::path runtime_dir_;
  std::vector<fs::path> owned_mounts_;
  std::vector<fs::path> own_state_;
  std::vector<Bound> bound_;
  std::vector<Checked> readonly_;   // read-only folders, bound read-only
  std::vector<Checked> readonly_unbound_;  // read-only folders refused a bind
  std::vector<Checked> bound_set_;  // folders the read and write entries leave alone
  std::vector<fs::path> read_binds_;
  std::vector<Checked> mirrored_;   // Mirror folders, as overlaid
  fs::path placeholders_dir_;       // our stand-ins for missing git control files
  size_t mirror_controls_ = 0;      // objects bound from inside merged directories
  bool machine_id_requested_ = false;
  mutable fs::path private_root_;  // worked out once: a hash of the workspace
};

}  // namespace holvik::sandbox::bubblewrap::detail
