// Review of an environment's mirrored changes: count them, apply them onto
// the user's folders, or discard them. The walking, copying and deleting run
// on the blocking pool, so a large mirror never freezes the window.
//
// Apply and discard change the directories a running overlay writes into:
// doing that under a live session loses what it writes next (it goes on
// writing into a directory that was removed). They hold the environment's
// mirror alone, refused while an overlay session runs, is still ending or
// is being launched; a launch meanwhile is refused in turn.
#include <sys/stat.h>

#include "async/blocking.hpp"
#include "commands/lifecycle_commands.hpp"
#include "environment/overlay_review.hpp"
#include "environment/store.hpp"
#include "launcher/registry.hpp"
#include "process/find.hpp"
#include "sandbox/folder_check.hpp"
#include "sandbox/mirror_record.hpp"
#include "sandbox/nested_namespaces.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace holvik::commands {
namespace {

namespace fs = std::filesystem;
using environment::Environment;
using environment::EnvironmentStore;

constexpr char kNotOverlay[] = "project is not in overlay write mode";

[[noreturn]] void refuse(std::string text) { throw CallError{Json(std::move(text))}; }

// The common first steps: the id and the record.
Environment environment_of(Call& call, const EnvironmentStore& projects) {
  const util::Uuid id = parse_id(call.text("environmentId"));
  auto found = projects.get(id);
  if (!found) refuse("project not found");
  return std::move(*found);
}

struct FolderMirror {
  fs::path folder, dir, upper, work;
};

std::vector<FolderMirror> mirrors_of(const EnvironmentStore& projects, const Environment& env) {
  const fs::path root = projects.overlay_root_for(env.id);
  std::vector<FolderMirror> out;
  for (const auto& folder : env.enabled_folders()) {
    const fs::path slug = root / environment::overlay_slug_for(folder);
    out.push_back({folder, slug, slug / "upper", slug / "work"});
  }
  return out;
}

// The common steps of apply and discard: the record (in overlay mode), its
// folders' mirrors, and the mirror held alone for the rest of the command.
struct Review {
  std::vector<FolderMirror> mirrors;
  std::shared_ptr<launcher::MirrorHold> hold;
};

Review start_review(Call& call) {
  auto projects = call.state<EnvironmentStore>("projects");
  auto registry = call.state<launcher::LaunchRegistry>("registry");
  Environment env = environment_of(call, *projects);
  if (env.write_mode != environment::WriteMode::overlay) refuse(kNotOverlay);
  auto hold = registry->hold_mirror_for_review(env.id);
  if (!hold.ok()) {
    if (hold.error() == launcher::LaunchRegistry::MirrorBusy::Review)
      refuse("this project's mirrored changes are already being applied or discarded");
    refuse("a session of this project is running in Mirror mode — stop it before applying or discarding its changes");
  }
  std::vector<FolderMirror> mirrors = mirrors_of(*projects, env);
  // The registry knows this run's sessions only: a sandbox still ending, or
  // one a killed application left behind, shows in the kernel's mount
  // tables alone, and goes on writing into the mirror.
  for (const auto& m : mirrors)
    if (sandbox::nested::mirror_held(m.upper))
      refuse("a process still has this project's mirror mounted (a sandbox that has not ended) — end it before "
             "applying or discarding its changes");
  return {std::move(mirrors), std::make_shared<launcher::MirrorHold>(std::move(hold).value())};
}

bool real_directory(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

asio::awaitable<Json> environment_overlay_changes(Call& call) {
  auto projects = call.state<EnvironmentStore>("projects");
  Environment env = environment_of(call, *projects);
  if (env.write_mode != environment::WriteMode::overlay) co_return Json(0);
  auto count = [mirrors = mirrors_of(*projects, env)] {
    uint64_t n = 0;
    for (const auto& m : mirrors) n += environment::count_files_recursive(m.upper);
    return n;
  };
  uint64_t n = co_await async::on_blocking_pool(count);
  co_return Json(n);
}

asio::awaitable<Json> environment_overlay_summary(Call& call) {
  auto projects = call.state<EnvironmentStore>("projects");
  Environment env = environment_of(call, *projects);
  if (env.write_mode != environment::WriteMode::overlay) refuse(kNotOverlay);
  auto summarise = [mirrors = mirrors_of(*projects, env)] {
    // The first few paths of each kind are enough for a confirmation.
    constexpr size_t kShown = 5;
    uint64_t changed = 0, deleted = 0;
    Json changed_paths = Json::array(), deleted_paths = Json::array(), problems = Json::array();
    for (const auto& m : mirrors) {
      if (!real_directory(m.upper)) continue;
      auto plan = environment::plan_overlay_apply(m.upper);
      if (!plan.ok()) {
        problems.push_back(plan.error());
        continue;
      }
      auto shown = [&](const std::string& rel) { return util::lossy_utf8((m.folder / rel).native()); };
      for (const auto& rel : plan->non_directories)
        if (changed++ < kShown) changed_paths.push_back(shown(rel));
      for (const auto& rel : plan->deletions)
        if (deleted++ < kShown) deleted_paths.push_back(shown(rel));
    }
    Json out = Json::object();
    out["changed"] = changed;
    out["deleted"] = deleted;
    out["changed_paths"] = std::move(changed_paths);
    out["deleted_paths"] = std::move(deleted_paths);
    out["problems"] = std::move(problems);
    return out;
  };
  co_return co_await async::on_blocking_pool(summarise);
}

asio::awaitable<Json> environment_overlay_apply(Call& call) {
  // (The pool hands back a default-constructible result: hence the optional.)
  auto apply = [review = start_review(call)]() -> std::optional<util::Result<size_t>> {
    // Looked up once, as every program is: absolute PATH entries only.
    auto rsync = process::find_on_path("rsync", util::env_or_empty("PATH"));
    // Every folder is checked before any is written to: one that changed
    // stops the whole apply with nothing applied.
    for (const auto& m : review.mirrors) {
      if (!real_directory(m.upper)) continue;
      // The rules every launch holds a folder to, judged again now: a
      // folder that has become the home or a credential store gets nothing.
      if (auto why = sandbox::unsafe_folder({m.folder}))
        return util::err(util::format("{}; nothing was applied and the mirrored changes are kept", *why));
      if (auto opened = environment::open_mirrored_folder(m.folder, sandbox::read_folder_record(m.dir)); !opened.ok())
        return util::err(std::move(opened).error());
    }
    size_t applied = 0;
    for (const auto& m : review.mirrors) {
      if (!real_directory(m.upper)) continue;
      if (!rsync) return util::err(util::format("rsync spawn: {}", util::os_error_text(ENOENT)));
      if (auto done = environment::apply_overlay_folder(m.upper, m.folder, *rsync, sandbox::read_folder_record(m.dir));
          !done.ok())
        return util::err(std::move(done).error());
      environment::reset_overlay_dirs(m.upper, m.work);
      ++applied;
    }
    return applied;
  };
  auto applied = co_await async::on_blocking_pool(apply);
  co_return Json(util::format("applied changes across {} folder(s)", unwrap(std::move(*applied))));
}

asio::awaitable<Json> environment_overlay_discard(Call& call) {
  auto discard = [review = start_review(call)] {
    for (const auto& m : review.mirrors) environment::reset_overlay_dirs(m.upper, m.work);
    return review.mirrors.size();
  };
  size_t n = co_await async::on_blocking_pool(discard);
  co_return Json(util::format("discarded changes across {} folder(s)", n));
}

}  // namespace holvik::commands
