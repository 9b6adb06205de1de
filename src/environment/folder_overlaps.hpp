#pragma once
// Folders of one environment that lie inside, or hold, a folder of
// another. A tool of the other environment can then rename, swap or plant
// links in this environment's folder (it can write its parent); people do
// nest projects, so it is shown as a warning on the card, not refused. The
// sandbox's binds, Mirror mounts and Mirror apply hold such a swap off by
// working on opened objects.
#include <filesystem>
#include <string>
#include <vector>

#include "environment/environment.hpp"

namespace holvik::environment {

struct FolderOverlap {
  std::filesystem::path folder;        // this environment's
  std::filesystem::path other_folder;  // the other environment's
  util::Uuid other_id;
  std::string other_name;
  enum class Relation { Inside, Holds, Same } relation = Relation::Same;
};

// For `env`, against every other environment of `all`: folders compared
// component by component as given and with their links resolved. Disabled
// folders count too (they can be ticked again at any time).
std::vector<FolderOverlap> folder_overlaps(const Environment& env, const std::vector<Environment>& all);

// The card's warning line for one overlap.
std::string overlap_warning(const FolderOverlap& overlap);

}  // namespace holvik::environment
