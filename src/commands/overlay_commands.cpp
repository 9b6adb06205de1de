// Review of an environment's mirrored changes: count them, apply them onto
// the user's folders, or discard them. The walking, copying and deleting run
// on the lane for long walks, so a large mirror never freezes the window
// and never holds up a launch.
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
  uint64_t n = co_await async::on_walk_lane(count);
  co_return Json(n);
}

namespace {

// The summary's bounds: every entry is counted up to kCountedEntries (a
// mirror past that says so), and only the first few of each kind are named.
constexpr size_t kNamed = 8;
constexpr uint64_t kCountedEntries = 1'000'000;

class SummarySink : public environment::MirrorSink {
 public:
  void start_folder(const fs::path& folder) { folder_ = &folder; }
  void copy(const std::string& rel, bool directory, bool) override {
    ++walked_;
    if (!directory) add(changed_, changed_paths_, rel);
  }
  void replaced(const std::string& rel) override { add(deleted_, deleted_paths_, rel); }
  void deletion(const std::string& rel) override {
    ++walked_;
    add(deleted_, deleted_paths_, rel);
  }
  void opaque(const std::string& rel, bool in_folder) override {
    if (in_folder) add(deleted_, deleted_paths_, rel);
  }
  void held_back(environment::MirrorEntry e) override { add_entry(held_, held_entries_, e); }
  void unappliable(environment::MirrorEntry e) override { add_entry(unappliable_, unappliable_entries_, e); }
  bool more() override { return walked_ < kCountedEntries; }

  Json result(Json problems) {
    Json out = Json::object();
    out["changed"] = changed_;
    out["deleted"] = deleted_;
    out["held_back"] = held_;
    out["unappliable"] = unappliable_;
    out["complete"] = more();
    out["held_back_entries"] = std::move(held_entries_);
    out["unappliable_entries"] = std::move(unappliable_entries_);
    out["changed_paths"] = std::move(changed_paths_);
    out["deleted_paths"] = std::move(deleted_paths_);
    out["problems"] = std::move(problems);
    return out;
  }

 private:
  std::string shown(const std::string& rel) const { return util::lossy_utf8((*folder_ / rel).native()); }
  void add(uint64_t& count, Json& paths, const std::string& rel) {
    if (count++ < kNamed) paths.push_back(shown(rel));
  }
  void add_entry(uint64_t& count, Json& entries, const environment::MirrorEntry& e) {
    ++walked_;
    if (count++ >= kNamed) return;
    Json entry = Json::object();
    entry["path"] = shown(e.rel);
    entry["why"] = e.why;
    entries.push_back(std::move(entry));
  }
  const fs::path* folder_ = nullptr;
  uint64_t walked_ = 0, changed_ = 0, deleted_ = 0, held_ = 0, unappliable_ = 0;
  Json changed_paths_ = Json::array(), deleted_paths_ = Json::array();
  Json held_entries_ = Json::array(), unappliable_entries_ = Json::array();
};

}  // namespace

asio::awaitable<Json> environment_overlay_summary(Call& call) {
  auto projects = call.state<EnvironmentStore>("projects");
  Environment env = environment_of(call, *projects);
  if (env.write_mode != environment::WriteMode::overlay) refuse(kNotOverlay);
  // Never fails past this point: what could not be judged is a problem in
  // the answer, so that Discard can still be offered with what is known.
  auto summarise = [mirrors = mirrors_of(*projects, env)] {
    SummarySink sink;
    Json problems = Json::array();
    for (const auto& m : mirrors) {
      if (!real_directory(m.upper)) continue;
      // Judged against the folder as Apply will open it; a folder that
      // cannot be opened is named, and every git folder in its mirror
      // counts as new.
      auto opened = environment::open_mirrored_folder(m.folder, sandbox::read_folder_record(m.dir));
      if (!opened.ok()) problems.push_back(opened.error());
      sink.start_folder(m.folder);
      if (!environment::walk_mirror(m.upper, opened.ok() ? opened->get() : -1, sink)) break;
    }
    return sink.result(std::move(problems));
  };
  co_return co_await async::on_walk_lane(summarise);
}

asio::awaitable<Json> environment_overlay_apply(Call& call) {
  // (The lane hands back a default-constructible result: hence the optional.)
  auto apply = [review = start_review(call)]() -> std::optional<util::Result<std::string>> {
    // Looked up once, as every program is: absolute PATH entries only.
    auto rsync = process::find_on_path("rsync", util::env_or_empty("PATH"));
    // Every folder is opened, checked and planned before any is written to:
    // one that changed, or a mirror holding what a copy cannot carry, stops
    // the whole apply with nothing applied.
    struct Ready {
      const FolderMirror* mirror;
      util::UniqueFd folder;
      environment::OverlayPlan plan;
    };
    std::vector<Ready> ready;
    std::string refusals;
    for (const auto& m : review.mirrors) {
      if (!real_directory(m.upper)) continue;
      // The rules every launch holds a folder to, judged again now: a
      // folder that has become the home or a credential store gets nothing.
      if (auto why = sandbox::unsafe_folder({m.folder}))
        return util::err(util::format("{}; nothing was applied and the mirrored changes are kept", *why));
      auto opened = environment::open_mirrored_folder(m.folder, sandbox::read_folder_record(m.dir));
      if (!opened.ok()) return util::err(std::move(opened).error());
      auto plan = environment::plan_overlay_apply(m.upper, opened->get());
      if (!plan.ok()) return util::err(std::move(plan).error());
      if (auto refusal = environment::unappliable_refusal(m.folder, *plan))
        refusals += (refusals.empty() ? "" : "\n\n") + *refusal;
      ready.push_back({&m, std::move(opened).value(), std::move(plan).value()});
    }
    if (!refusals.empty()) return util::err(std::move(refusals));
    if (!ready.empty() && !rsync) return util::err(util::format("rsync spawn: {}", util::os_error_text(ENOENT)));
    size_t held = 0;
    std::vector<std::string> applied;
    for (const auto& r : ready) {
      const FolderMirror& m = *r.mirror;
      if (auto done = environment::apply_overlay_plan(m.upper, m.folder, r.folder.get(), r.plan, *rsync); !done.ok()) {
        if (applied.empty()) return util::err(std::move(done).error());
        std::string before;
        for (const auto& f : applied) before += "\n  • " + f;
        return util::err(util::format("{}\n\nApplied completely before it (their mirrors emptied):{}", done.error(),
                                      before));
      }
      environment::keep_only_held_back(m.upper, m.work, r.plan.held_back);
      held += r.plan.held_back.size();
      applied.push_back(util::lossy_utf8(m.folder.native()));
    }
    std::string text = util::format("applied changes across {} folder(s)", applied.size());
    if (held > 0)
      text += util::format("; held back {} git {} (kept in the mirror: Discard drops {})", held,
                           held == 1 ? "entry" : "entries", held == 1 ? "it" : "them");
    return text;
  };
  auto applied = co_await async::on_walk_lane(apply);
  co_return Json(unwrap(std::move(*applied)));
}

asio::awaitable<Json> environment_overlay_discard(Call& call) {
  auto discard = [review = start_review(call)] {
    for (const auto& m : review.mirrors) environment::reset_overlay_dirs(m.upper, m.work);
    return review.mirrors.size();
  };
  size_t n = co_await async::on_walk_lane(discard);
  co_return Json(util::format("discarded changes across {} folder(s)", n));
}

}  // namespace holvik::commands
