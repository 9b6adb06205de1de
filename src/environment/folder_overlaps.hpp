#pragma once
// Folders of one environment that lie inside, or hold, a folder of
// another. A tool of the other environment can then rename, swap or plant
// links in this environment's folder (it can write its parent); people do
// nest projects, so it is shown as a warning on the card, not refused. The
// sandbox's binds, Mirror mounts and Mirror apply hold such a swap off by
// working on opened objects.
#include <chrono>
#include <filesystem>
#include <mutex>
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

// The overlaps of every environment at once, each folder resolved once per
// change of the environments' folders instead of once per pair at every
// listing (the page lists the environments on every refresh). Resolving
// reads the file system (links): call it off the GUI thread.
class FolderOverlapIndex {
 public:
  // For each of `all`, in the same order, what folder_overlaps() answers;
  // the names are those of `all`. Folders are resolved again only when an
  // environment, or one of its folders, differs from the last call's, or
  // the last resolution is older than kFreshFor (a link changed on disk).
  std::vector<std::vector<FolderOverlap>> overlaps(const std::vector<Environment>& all);
  // How many times the folders were resolved; for tests.
  size_t resolutions() const;

 private:
  static constexpr std::chrono::seconds kFreshFor{30};

  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point resolved_at_{};
  std::vector<std::pair<util::Uuid, std::vector<std::filesystem::path>>> key_;
  std::vector<std::vector<FolderOverlap>> found_;
  size_t resolutions_ = 0;
};

// The card's warning line for one overlap.
std::string overlap_warning(const FolderOverlap& overlap);

}  // namespace holvik::environment
