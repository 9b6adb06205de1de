// Where a page download is saved: the name made safe, a free name that never
// replaces an existing file (nor follows a planted link), and the copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "shell/download_file.hpp"
#include "support/temp_dir.hpp"

namespace holvik::shell {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_all;

// Only the part after the last '/' is used, so a path cannot steer the file into another folder.
// Leading dots and spaces go, and an empty remainder becomes "download". Replacement works byte by
// byte: the two bytes of the UTF-8 letter in the "na..ve" row give two underscores and the newline
// a third, while the space in "_img src_x_.json" is allowed to stay.
TEST(ShellDownloadFile, SuggestedNamesAreMadeSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"holvik-audit-my_app_beta-2026-12-13T01-02-03-456Z.json",
       "holvik-audit-my_app_beta-2026-12-13T01-02-03-456Z.json"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"a/b\\c.json", "b_c.json"},
      {"...", "download"},
      {"", "download"},
      {"dir/", "download"},
      {"<img src=x>.json", "_img src_x_.json"},
      {"na\xc3\xafve\n.json", "na__ve_.json"},
      {"  .hidden ", "hidden"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_download_name(in), out) << in;
  // Overlong names are cut to 200 bytes, not refused.
  EXPECT_EQ(safe_download_name(std::string(500, 'x')).size(), 200u);
}

// An XDG value counts only when it is an absolute path. Null, empty and relative values all fall
// back to Downloads under home, and a slash at the end of home is not doubled.
TEST(ShellDownloadFile, FolderIsTheXdgOneElseDownloadsInHome) {
  EXPECT_EQ(download_folder("/home/u/Exports", "/home/u"), "/home/u/Exports");
  EXPECT_EQ(download_folder(nullptr, "/home/u"), "/home/u/Downloads");
  EXPECT_EQ(download_folder("", "/home/u/"), "/home/u/Downloads");
  EXPECT_EQ(download_folder("relative", "/home/u"), "/home/u/Downloads");
}

TEST(ShellDownloadFile, ANameInUseGetsTheNextFreeNumberAndNothingIsReplaced) {
  TempDir dir;
  write_all(dir / "report.json", "keep me");
  write_all(dir / "report (1).json", "keep me too");
  // A link planted under the next name is not followed, and not replaced.
  std::filesystem::create_symlink(dir / "target", dir / "report (2).json");
  util::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);

  auto got = reserve_free_name(folder.get(), "report.json");
  ASSERT_TRUE(got.ok()) << got.error();
  // "report.json" and (1) are files and (2) is a dangling link. All three count as taken, so the
  // first free number is 3, put before the extension.
  EXPECT_EQ(got->name, "report (3).json");
  struct stat st {};
  ASSERT_EQ(::fstat(got->fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_all(dir / "report.json"), "keep me");
  EXPECT_EQ(read_all(dir / "report (1).json"), "keep me too");
  // Had the link been opened for creation, its missing target would exist by now.
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));

  auto plain = reserve_free_name(folder.get(), "README");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->name, "README");
  auto again = reserve_free_name(folder.get(), "README");
  ASSERT_TRUE(again.ok());
  // A name without an extension gets its number at the very end.
  EXPECT_EQ(again->name, "README (1)");
}

TEST(ShellDownloadFile, CopyWritesThroughTheReservedFileAndUnlinkRemovesOnlyIt) {
  TempDir dir;
  std::string body(200000, 'a');
  write_all(dir / "part", body);
  util::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto target = reserve_free_name(folder.get(), "out.json");
  ASSERT_TRUE(target.ok());
  {
    util::UniqueFd from(::open((dir / "part").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(copy_file_into(from.get(), target->fd.get(), kMaxDownloadBytes).ok());
  }
  EXPECT_EQ(read_all(dir / "out.json"), body);
  {
    // The source is opened afresh because a descriptor keeps its read offset. The first one stood
    // at the end of the file, where nothing is left to exceed the cap of 1000.
    util::UniqueFd from(::open((dir / "part").c_str(), O_RDONLY | O_CLOEXEC));
    auto capped = reserve_free_name(folder.get(), "big.json");
    ASSERT_TRUE(capped.ok());
    auto r = copy_file_into(from.get(), capped->fd.get(), 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("larger than 1000 bytes"), std::string::npos);
    unlink_reserved(folder.get(), *capped);
    EXPECT_FALSE(std::filesystem::exists(dir / "big.json"));
  }
  // A file put under the reserved name since is someone else's: left alone.
  auto moved = reserve_free_name(folder.get(), "moved.json");
  ASSERT_TRUE(moved.ok());
  // The reservation's descriptor still holds the removed file open, so its inode number cannot be
  // reused and the file written next is a distinct one.
  std::filesystem::remove(dir / "moved.json");
  write_all(dir / "moved.json", "not ours");
  unlink_reserved(folder.get(), *moved);
  EXPECT_EQ(read_all(dir / "moved.json"), "not ours");
}

}  // namespace
}  // namespace holvik::shell
