// The planner's folder steps: the project folders, their mirror overlays,
// the git control files inside writable folders, and read-only folders kept
// read-only under every writable bind.
#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "sandbox/git_controls.hpp"
#include "sandbox/mirror_record.hpp"
#include "sandbox/planner.hpp"

namespace holvik::sandbox::bubblewrap::detail {


void Planner::project_folders() {
  if (spec_.overlay_root) return;
  for (const auto& f : spec_.extra_folders) {
    if (std::any_of(spec_.readonly_folders.begin(), spec_.readonly_folders.end(),
                    [&](const fs::path& r) { return util::same_path(r, f); }))
      continue;
    auto c = locate(f);
    if (!c) {
      note(util::format("project folder: {}", text_of(f)));
      continue;
    }
    if (auto why = refusal(f, *c, Origin::Folder); !why.empty()) {
      note(util::format("project folder: {} (not bound: {})", text_of(f), why));
      continue;
    }
    // A folder inside a read-only one stays read-only.
    mount(under_readonly_folder(*c) ? Kind::RoBind : Kind::Bind, c->src, c->dest);
  }
}

void Planner::overlays() {
  if (!spec_.overlay_root) return;
  const fs::path& m = *spec_.overlay_root;
  std::vector<fs::path> folders{spec_.workspace};
  folders.insert(folders.end(), spec_.extra_folders.begin(), spec_.extra_folders.end());
  for (const auto& f : folders) {
    if (std::any_of(spec_.readonly_folders.begin(), spec_.readonly_folders.end(),
                    [&](const fs::path& r) { return util::same_path(r, f); }))
      continue;
    auto c = locate(f);
    if (!c) {
      note(util::format("overlay src missing: {}", text_of(f)));
      continue;
    }
    if (auto why = refusal(f, *c, Origin::Folder); !why.empty()) {
      note(util::format("overlay src: {} (not bound: {})", text_of(f), why));
      continue;
    }
    std::string slug = spec_.overlay_slug ? spec_.overlay_slug(f) : std::string("folder");
    mirror_folder(*c, m / slug);
  }
}

void Planner::protect_git_controls() {
  // After every writable bind, before the read-only folders are bound once
  // more: a git folder inside a read-only folder ends up read-only again.
  std::vector<git_controls::WritableRoot> roots;
  for (const auto& b : bound_)
    if (b.writable && !path_at_or_under(b.dest, "/dev") && host_.is_dir(b.src)) roots.push_back({b.src, b.dest});
  for (const auto& m : mirrored_) roots.push_back({m.src, m.dest, true});
  auto controls = git_controls::plan_git_controls(roots, host_, [this] { return git_placeholders(); });
  for (auto& n : controls.notes) note(std::move(n));
  // Places that are made read-only or masked later as a whole are left to
  // that (a writable bind of a git folder there would reach into them).
  auto left_to_later = [&](const git_controls::ControlBind& c) {
    return under_readonly_folder({c.src, c.dest}) || trust::runs_on_host(c.src, homes_) ||
           trust::classify(c.src, homes_) == severity::Severity::Credentials ||
           std::any_of(own_state_.begin(), own_state_.end(), [&](const fs::path& o) { return path_at_or_under(c.src, o); });
  };
  for (const auto& c : controls.binds) {
    // Our own stand-ins for a Mirror folder's missing control files live in
    // our own state, which is otherwise never shared.
    if (!c.writable && !placeholders_dir_.empty() && path_at_or_under(c.src, placeholders_dir_)) {
      bind_opened(Kind::RoBindFd, c.src, c.dest);
      continue;
    }
    if (left_to_later(c)) continue;
    // Inside a Mirror folder the object to bind is the merged one, opened
    // where the overlay is mounted.
    size_t m = 0;
    while (m < mirrored_.size() && !path_at_or_under(c.src, mirrored_[m].src)) ++m;
    if (m == mirrored_.size()) {
      bind_opened(c.writable ? Kind::BindFd : Kind::RoBindFd, c.src, c.dest);
      continue;
    }
    if (mirror_controls_ >= kMaxMirrorControls) {
      note(util::format("git: {} (not protected: too many git control files in Mirror folders)", text_of(c.dest)));
      continue;
    }
    int number = kFirstMirrorControlFd + static_cast<int>(mirror_controls_++);
    plan_.mirrors[m].controls.emplace_back(remainder_under(c.src, mirrored_[m].src).native(), number);
    op(c.writable ? Kind::BindFd : Kind::RoBindFd, c.src.native(), c.dest.native(), std::to_string(number));
  }
}

git_controls::Placeholders Planner::git_placeholders() {
  if (!config_dir_) return {};
  const fs::path dir = *config_dir_ / "ephemeral" / "git-stand-ins";
  host_.make_dirs(dir / "empty-folder");
  const std::string commondir = git_controls::kOwnCommondir;
  if (host_.read_head(dir / "commondir", commondir.size() + 1) != commondir) (void)host_.write_file(dir / "commondir", commondir);
  if (host_.read_head(dir / "empty", 1) != std::string()) (void)host_.write_file(dir / "empty", "");
  auto real = host_.canonical(dir);
  if (!real || !host_.is_dir(*real / "empty-folder") || !host_.exists(*real / "commondir") || !host_.exists(*real / "empty"))
    return {};
  placeholders_dir_ = *real;
  return {*real / "empty-folder", *real / "empty", *real / "commondir"};
}

void Planner::mirror_folder(const Checked& c, const fs::path& dir) {
  if (plan_.mirrors.size() >= kMaxMirrors) {
    note(util::format("overlay src: {} (not bound: more than {} Mirror folders)", text_of(c.dest), kMaxMirrors));
    return;
  }
  const fs::path upper = dir / "upper", work = dir / "work";
  host_.make_dirs(upper);
  host_.make_dirs(work);
  // Each layer opened once without following a link; the namespace that
  // mounts them checks it finds these very objects again.
  nested::MirrorLayers layers;
  std::vector<HeldSource> held;
  for (auto [path, number, where] : {std::tuple{c.src, &layers.lower, &layers.lower_path},
                                     std::tuple{host_.canonical(upper).value_or(upper), &layers.upper, &layers.upper_path},
                                     std::tuple{host_.canonical(work).value_or(work), &layers.work, &layers.work_path}}) {
    auto opened = host_.open_source(path);
    if (!opened || !util::same_path(opened->where, path)) {
      note(util::format("overlay src: {} (not bound: it changed while being checked)", text_of(c.dest)));
      return;
    }
    *number = kFirstSourceFd + static_cast<int>(plan_.sources.size() + held.size());
    *where = path.native();
    held.push_back(HeldSource{std::move(opened->fd), *number, path});
  }
  // What apply later checks the folder against: the object mounted here.
  if (held.front().fd) {
    struct stat st {};
    if (::fstat(held.front().fd.get(), &st) == 0)
      (void)host_.write_file(dir / kMirroredFolderRecord, folder_record_text(st.st_dev, st.st_ino));
  }
  for (auto& h : held) plan_.sources.push_back(std::move(h));
  layers.merged = kFirstMergedFd + static_cast<int>(plan_.mirrors.size());
  op(Kind::Overlay, c.src.native(), c.dest.native(), std::to_string(layers.merged));
  mirrored_.push_back(c);
  plan_.mirrors.push_back(std::move(layers));
}

void Planner::keep_readonly_folders_readonly() {
  // A writable bind of a folder above a read-only one (a write entry, a
  // project folder) would make it writable again: bind it read-only once
  // more, at every place it shows up inside the sandbox.
  std::vector<fs::path> done;
  for (const auto& f : readonly_) {
    for (size_t i = 0; i < bound_.size(); ++i) {
      const Bound& b = bound_[i];
      if (!b.writable || !path_at_or_under(f.src, b.src)) continue;
      fs::path at = join(b.dest, remainder_under(f.src, b.src));
      if (std::any_of(done.begin(), done.end(), [&](auto& d) { return util::same_path(d, at); })) continue;
      done.push_back(at);
      bind_opened(Kind::RoBindFd, f.src, at);
    }
  }
}

}  // namespace holvik::sandbox::bubblewrap::detail
