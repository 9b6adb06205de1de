/*
 * Expands each folder into one or two path forms, compares the forms of folders from two
 * environments pair by pair, and records each pair that touches as seen from the first
 * environment's side. The one-off query and the index share this comparison. The index also keeps
 * its last answer together with the ids and folders it was computed from, under one mutex. The
 * warning text is built separately, from a finished entry.
 */
#include "environment/folder_overlaps.hpp"

#include "sandbox/path_ops.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::environment {

namespace fs = std::filesystem;

namespace {

// The folder as given ("." and ".." taken back) and with its links resolved.
std::vector<fs::path> forms_of(const fs::path& folder) {
  std::vector<fs::path> forms{sandbox::normalise_lexically(folder)};
  std::error_code ec;
  fs::path real = fs::weakly_canonical(folder, ec);
  // A folder that cannot be resolved is still compared by its lexical form, so the list is never
  // empty.
  if (!ec && real != forms.front()) forms.push_back(real);
  return forms;
}

// Every environment's folders with their forms, resolved once.
struct Resolved {
  struct Folder {
    fs::path given;
    std::vector<fs::path> forms;
  };
  std::vector<std::vector<Folder>> of;  // per environment, in order

  explicit Resolved(const std::vector<Environment>& all) {
    for (const auto& e : all) {
      auto& folders = of.emplace_back();
      for (const auto& f : e.folders) folders.push_back({f, forms_of(f)});
    }
  }
};

std::optional<FolderOverlap::Relation> relation_of(const Resolved::Folder& mine, const Resolved::Folder& theirs) {
  std::optional<FolderOverlap::Relation> relation;
  for (const auto& a : mine.forms)
    for (const auto& b : theirs.forms) {
      // Same overwrites an earlier answer, while Inside and Holds are set only when there is none
      // yet. With /p/x a link to /p, compared with /p, the given form yields Inside and the
      // resolved form then yields Same.
      if (sandbox::path_at_or_under(a, b) && sandbox::path_at_or_under(b, a)) relation = FolderOverlap::Relation::Same;
      else if (!relation && sandbox::path_strictly_under(a, b)) relation = FolderOverlap::Relation::Inside;
      else if (!relation && sandbox::path_strictly_under(b, a)) relation = FolderOverlap::Relation::Holds;
    }
  return relation;
}

std::vector<FolderOverlap> overlaps_at(size_t i, const std::vector<Environment>& all, const Resolved& resolved) {
  std::vector<FolderOverlap> out;
  for (const auto& mine : resolved.of[i])
    for (size_t j = 0; j < all.size(); ++j) {
      // Compared by id, not by index, so an environment listed twice does not overlap itself.
      if (all[j].id == all[i].id) continue;
      for (const auto& theirs : resolved.of[j])
        if (auto relation = relation_of(mine, theirs))
          out.push_back({mine.given, theirs.given, all[j].id, all[j].name, *relation});
    }
  return out;
}

}  // namespace

std::vector<FolderOverlap> folder_overlaps(const Environment& env, const std::vector<Environment>& all) {
  std::vector<Environment> both{env};
  // The entry of the same id is left out, so env's folders count as passed in, and env stays at
  // index 0.
  for (const auto& other : all)
    if (other.id != env.id) both.push_back(other);
  return overlaps_at(0, both, Resolved(both));
}

std::vector<std::vector<FolderOverlap>> FolderOverlapIndex::overlaps(const std::vector<Environment>& all) {
  std::lock_guard lock(mu_);
  bool same = key_.size() == all.size();
  // The size test comes first and keeps key_[i] in range. Order counts too: found_ is matched to
  // the environments by position.
  for (size_t i = 0; same && i < all.size(); ++i) same = key_[i].first == all[i].id && key_[i].second == all[i].folders;
  const auto now = std::chrono::steady_clock::now();
  if (!same || now - resolved_at_ > kFreshFor) {
    // Resolved before any member changes, so an exception here leaves the previous answer in
    // place. The lock is held meanwhile, and other callers wait for the file system.
    Resolved resolved(all);
    resolved_at_ = now;
    ++resolutions_;
    key_.clear();
    found_.clear();
    for (size_t i = 0; i < all.size(); ++i) {
      key_.emplace_back(all[i].id, all[i].folders);
      found_.push_back(overlaps_at(i, all, resolved));
    }
  }
  // A rename changes no folder: the names are always the current ones.
  auto out = found_;
  for (auto& list : out)
    for (auto& o : list)
      for (const auto& e : all)
        if (e.id == o.other_id) o.other_name = e.name;
  return out;
}

size_t FolderOverlapIndex::resolutions() const {
  std::lock_guard lock(mu_);
  return resolutions_;
}

std::string overlap_warning(const FolderOverlap& o) {
  const std::string mine = util::lossy_utf8(o.folder.native()), theirs = util::lossy_utf8(o.other_folder.native());
  switch (o.relation) {
    case FolderOverlap::Relation::Inside:
      return util::format("{} lies inside {}, a folder of the environment “{}”: its tools can rename or replace this "
                          "folder.",
                          mine, theirs, o.other_name);
    case FolderOverlap::Relation::Holds:
      return util::format("{} holds {}, a folder of the environment “{}”: tools of either can reach into the other's "
                          "folder.",
                          mine, theirs, o.other_name);
    // Leaves the switch for the return below, which names only this environment's path.
    case FolderOverlap::Relation::Same: break;
  }
  return util::format("{} is also a folder of the environment “{}”.", mine, o.other_name);
}

}  // namespace holvik::environment
