// Which folders of an environment another environment's tools can swap:
// inside, above or equal to one of its folders, as given or through links.
#include <gtest/gtest.h>

#include <filesystem>

#include "environment/folder_overlaps.hpp"
#include "support/temp_dir.hpp"
#include "util/uuid.hpp"

namespace holvik::environment {
namespace {

namespace fs = std::filesystem;
using Relation = FolderOverlap::Relation;

// Checks how the folders of one environment relate to those of others, always seen from the
// environment asked about: Inside, Same or Holds. The first test calls folder_overlaps afresh for
// each row against real directories and a link in a temporary tree. The second keeps one
// FolderOverlapIndex across calls, reads its answers by position in the list passed in, and uses
// the resolutions() count to tell a reused answer from a new one.
Environment env(const char* id, const char* name, std::vector<fs::path> folders) {
  Environment e;
  e.id = util::parse_uuid(id).value();
  e.name = name;
  e.folders = std::move(folders);
  return e;
}

TEST(FolderOverlaps, InsideAboveSameAndThroughLinks) {
  testing::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "parent/proj");
  fs::create_directories(root / "solo");
  fs::create_directory_symlink(root / "parent", root / "alias");
  // With two folders here, each row is matched against both, yet one overlap at most may come
  // back: root/parent holds parent/proj but has nothing to do with solo.
  const auto mine = env("00000000-0000-4000-8000-000000000001", "mine", {root / "parent/proj", root / "solo"});
  struct Row {
    const char* name;
    fs::path theirs;
    std::optional<Relation> relation;
  } rows[] = {
      {"their folder holds mine", root / "parent", Relation::Inside},
      {"the same folder", root / "parent/proj", Relation::Same},
      {"the same, spelled with ..", root / "parent/proj/../proj", Relation::Same},
      {"their folder, through a link, holds mine", root / "alias", Relation::Inside},
      {"mine holds theirs", root / "solo/deeper", Relation::Holds},
      {"a sibling with a common prefix", root / "parent/proj-other", std::nullopt},
      {"unrelated", root / "elsewhere", std::nullopt},
  };
  // solo/deeper, parent/proj-other and elsewhere are not created on disk, so the relation must
  // also come out right for paths that do not exist.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto other = env("00000000-0000-4000-8000-000000000002", "other <b>", {row.theirs});
    auto found = folder_overlaps(mine, {mine, other});
    if (!row.relation) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    // Stops the test before found[0] is read from an empty result.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].relation, *row.relation);
    EXPECT_EQ(found[0].other_id, other.id);
    // The markup in the name must appear in the warning unchanged, not escaped.
    EXPECT_NE(overlap_warning(found[0]).find("“other <b>”"), std::string::npos) << overlap_warning(found[0]);
  }
  // An environment is never compared with itself.
  EXPECT_TRUE(folder_overlaps(mine, {mine}).empty());
  const auto inside = folder_overlaps(mine, {mine, env("00000000-0000-4000-8000-000000000002", "n", {root / "parent"})});
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(overlap_warning(inside[0]),
            (root / "parent/proj").native() + " lies inside " + (root / "parent").native() +
                ", a folder of the environment “n”: its tools can rename or replace this folder.");
}


TEST(FolderOverlapIndex, ResolvesOncePerChangeAndKeepsNamesCurrent) {
  testing::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "parent/proj");
  auto a = env("00000000-0000-4000-8000-000000000001", "a", {root / "parent/proj"});
  auto b = env("00000000-0000-4000-8000-000000000002", "b", {root / "parent"});
  FolderOverlapIndex index;
  auto first = index.overlaps({a, b});
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first[0].size(), 1u);
  EXPECT_EQ(first[0][0].relation, Relation::Inside);
  EXPECT_EQ(first[1][0].relation, Relation::Holds);
  // Each pass hands over a newly built list with equal content, so the count staying at 1 shows
  // that equal folders are enough to reuse the answer.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(index.overlaps({a, b}).size(), 2u);
  EXPECT_EQ(index.resolutions(), 1u);
  // A rename changes no folder, but the warning names the new name.
  b.name = "renamed";
  EXPECT_EQ(index.overlaps({a, b})[0][0].other_name, "renamed");
  EXPECT_EQ(index.resolutions(), 1u);
  // A folder changed, an environment added: resolved again, once.
  b.folders = {root / "elsewhere"};
  auto apart = index.overlaps({a, b});
  EXPECT_TRUE(apart[0].empty() && apart[1].empty());
  auto c = env("00000000-0000-4000-8000-000000000003", "c", {root / "parent/proj"});
  auto again = index.overlaps({a, b, c});
  // Only c overlaps a now, since b has moved to elsewhere.
  ASSERT_EQ(again[0].size(), 1u);
  EXPECT_EQ(again[0][0].relation, Relation::Same);
  EXPECT_EQ(again[0][0].other_id, c.id);
  (void)index.overlaps({a, b, c});
  // Three in all: the first call, b's changed folders, and the list with c added. The repeated
  // call just above adds none.
  EXPECT_EQ(index.resolutions(), 3u);
}

}  // namespace
}  // namespace holvik::environment
