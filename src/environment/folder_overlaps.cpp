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
  if (!ec && real != forms.front()) forms.push_back(real);
  return forms;
}

}  // namespace

std::vector<FolderOverlap> folder_overlaps(const Environment& env, const std::vector<Environment>& all) {
  std::vector<FolderOverlap> out;
  for (const auto& mine : env.folders) {
    const auto my_forms = forms_of(mine);
    for (const auto& other : all) {
      if (other.id == env.id) continue;
      for (const auto& theirs : other.folders) {
        const auto their_forms = forms_of(theirs);
        std::optional<FolderOverlap::Relation> relation;
        for (const auto& a : my_forms)
          for (const auto& b : their_forms) {
            if (sandbox::path_at_or_under(a, b) && sandbox::path_at_or_under(b, a)) relation = FolderOverlap::Relation::Same;
            else if (!relation && sandbox::path_strictly_under(a, b)) relation = FolderOverlap::Relation::Inside;
            else if (!relation && sandbox::path_strictly_under(b, a)) relation = FolderOverlap::Relation::Holds;
          }
        if (relation) out.push_back({mine, theirs, other.id, other.name, *relation});
      }
    }
  }
  return out;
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
    case FolderOverlap::Relation::Same: break;
  }
  return util::format("{} is also a folder of the environment “{}”.", mine, o.other_name);
}

}  // namespace holvik::environment
