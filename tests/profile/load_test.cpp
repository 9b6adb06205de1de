// Loading every profile: built-ins first, then the user's files in name
// order, with everything that must be left out of the list, and nothing
// under the directory able to stall a load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "profile/loader.hpp"
#include "profile/user.hpp"
#include "profile/profile_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "util/format.hpp"

namespace holvik::profile {
namespace {

namespace fs = std::filesystem;
using holvik::testing::write_all;
using testing::with_line;

// Runs load_all on a temporary config directory and compares the ids, names and tiers that come
// back. Tests write files with put(), load through loaded_ids() or user_ids(), and the latter
// checks and strips the eight built-ins so that a test sees its own files alone. Where the reason
// for a rejection matters, they go one level down to user::load_user_profiles, which keeps a
// result per file, or capture stderr. The framework builds a new fixture for each test, so
// user-profiles starts out absent. The ids below are written out by hand, which makes them an
// independent check on the order of the embedded table.
std::vector<std::string> builtin_ids() {
  return {"terminal", "claude-code", "vs-code", "cursor", "codex-cli", "continue-dev", "jupyter-lab", "browser"};
}

// Starts from the minimal profile and replaces its id line, then its name line. The id goes in
// unquoted and the name quoted, so an id such as "Bad Id" still parses as YAML and is refused
// later, by validation.
std::string profile_text(std::string_view id, std::string_view name = "Tool") {
  return with_line("name:", util::format("name: \"{}\"", name), with_line("id:", util::format("id: {}", id)));
}

struct ProfileLoad : ::testing::Test {
  holvik::testing::TempDir config;
  // Just the path: nothing is created until put() or the test does so, which lets a test begin
  // without the directory.
  fs::path dir() const { return config.path() / "user-profiles"; }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(dir());
    write_all(dir() / name, text);
  }

  std::vector<std::string> loaded_ids() {
    std::vector<std::string> ids;
    for (const Profile& p : load_all(config.path())) ids.push_back(p.id);
    return ids;
  }
  // With 10 ids loaded, the first 8 are compared with the built-ins and the last 2 returned.
  std::vector<std::string> user_ids() {
    auto ids = loaded_ids();
    EXPECT_GE(ids.size(), 8u);
    // EXPECT_GE does not stop the function, so min() keeps the iterators in range when fewer than
    // eight ids came back.
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + std::min<size_t>(8, ids.size())), builtin_ids());
    return std::vector<std::string>(ids.begin() + std::min<size_t>(8, ids.size()), ids.end());
  }
};

TEST_F(ProfileLoad, NoUserDirectoryOrAnEmptyOneGivesTheBuiltins) {
  EXPECT_EQ(loaded_ids(), builtin_ids());
  // Left empty, which is also what lets fs::remove delete it below, as that call refuses a
  // directory with entries.
  fs::create_directories(dir());
  EXPECT_EQ(loaded_ids(), builtin_ids());
  // A plain file where the directory should be is no directory either.
  fs::remove(dir());
  write_all(dir(), "not a directory");
  EXPECT_EQ(loaded_ids(), builtin_ids());
  for (const Profile& p : load_all(config.path())) EXPECT_EQ(p.trust_tier, TrustTier::BuiltIn) << p.id;
}

TEST_F(ProfileLoad, FirstFileOfAnIdWinsAndBuiltinsCannotBeReplaced) {
  // Written before a.yaml on purpose: the winner has to follow from the file name and not from
  // creation order.
  put("b.yaml", profile_text("same", "from b"));
  put("a.yaml", profile_text("same", "from a"));
  put("c.yaml", profile_text("vs-code", "Imposter"));
  put("terminal.yaml", profile_text("terminal", "Imposter"));
  put("d.yaml", profile_text("other"));
  auto all = load_all(config.path());
  // In name order a.yaml takes "same", b.yaml repeats it, c.yaml and terminal.yaml ask for
  // built-in ids, and d.yaml adds "other": 8 + 2 = 10.
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[8].id, "same");
  EXPECT_EQ(all[8].name, "from a");
  EXPECT_EQ(all[8].trust_tier, TrustTier::UserAuthored);
  EXPECT_EQ(all[9].id, "other");
  EXPECT_EQ(all[2].name, "Visual Studio Code");
  EXPECT_EQ(all[0].name, "Terminal");
  EXPECT_EQ(all[0].trust_tier, TrustTier::BuiltIn);
}

TEST_F(ProfileLoad, EachLeftOutFileIsNamedWithItsReasonOncePerProcess) {
  put("a.yaml", profile_text("same"));
  put("b.yaml", profile_text("same"));
  put("broken.yaml", "id: [unclosed\n");
  put("bad-id.yaml", profile_text("Bad Id"));
  // A raw escape byte in the name; printed as it is, ESC [2J would clear a terminal.
  put("esc\x1b[2J.yaml", "id: [unclosed\n");
  put("fine.yaml", profile_text("fine"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(user_ids(), (std::vector<std::string>{"same", "fine"}));
  // The second load must give the same list but write no further lines, so the log holds four
  // lines and not eight.
  EXPECT_EQ(user_ids(), (std::vector<std::string>{"same", "fine"}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Each reason is the beginning of the message, enough to tell the cases apart without fixing the
  // parser's wording. The number of rows is also the expected number of log lines.
  struct Row {
    std::string file;
    std::string reason;
  } rows[] = {
      {"b.yaml", "the id `same` is already taken"},
      {"broken.yaml", "YAML parse error: "},
      {"bad-id.yaml", "profile field `id` failed validation: `Bad Id` must be lowercase"},
      {"esc\\x1b[2J.yaml", "YAML parse error: "},
  };
  size_t lines = 0;
  for (char c : log) lines += c == '\n';
  EXPECT_EQ(lines, std::size(rows)) << log;
  for (const auto& row : rows) {
    std::string start = util::format("holvik: user profile {} left out: {}", (dir() / row.file).native(), row.reason);
    EXPECT_NE(log.find(start), std::string::npos) << row.file << "\n" << log;
  }
  // The escape byte has to appear as the four characters \x1b, as the last row expects, and not as
  // itself.
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  // Accepted files are not mentioned. A plain search works because no rejected name ends in
  // "a.yaml".
  EXPECT_EQ(log.find("a.yaml"), std::string::npos);
  EXPECT_EQ(log.find("fine.yaml"), std::string::npos);
}

TEST_F(ProfileLoad, OnlyFilesEndingInDotYamlAreTakenInByteOrder) {
  put("notes.yml", profile_text("yml"));
  put("profile.YAML", profile_text("upper"));
  put("profile.yaml.bak", profile_text("bak"));
  put(".yaml", profile_text("bare-extension"));
  put("yaml", profile_text("no-dot"));
  put(".p.yaml", profile_text("hidden"));
  put("Z.yaml", profile_text("capital-z"));
  put("a.yaml", profile_text("small-a"));
  put("a..yaml", profile_text("double-dot"));
  put("\xC3\xA9.yaml", profile_text("non-ascii"));
  // The first bytes sort as "." (2E), "Z" (5A), "a" (61) and C3, compared as unsigned values.
  // "a..yaml" comes before "a.yaml" because their third bytes are "." and "y".
  EXPECT_EQ(user_ids(), (std::vector<std::string>{"hidden", "capital-z", "double-dot", "small-a", "non-ascii"}));

  // A leading dot alone does not start an extension, so ".yaml" has none, while "..yaml" and
  // ".p.yaml" do. The match is on case and on the whole extension.
  struct Row {
    const char* name;
    bool yaml;
  } rows[] = {{"a.yaml", true},     {".p.yaml", true},  {"a..yaml", true},  {".yaml", false},
              {"a.yml", false},     {"a.YAML", false},  {"a.yaml.bak", false}, {"yaml", false},
              {"a.yaml.", false},   {"a.xyaml", false}, {"..yaml", true}};
  for (const auto& row : rows) EXPECT_EQ(user::has_yaml_extension(row.name), row.yaml) << row.name;
}

TEST_F(ProfileLoad, BrokenAndHostileEntriesAreLeftOutPromptly) {
  put("a-broken.yaml", "id: [");
  put("b-invalid.yaml", with_line("id:", "id: Not-Valid"));
  // The name passes the extension filter, so this entry is refused when it is read and not when
  // the directory is listed.
  fs::create_directories(dir() / "c-directory.yaml");
  // A plain open for reading waits here for a writer, so a blocking reader would hang the test
  // before the time limit is even compared.
  ASSERT_EQ(::mkfifo((dir() / "d-fifo.yaml").c_str(), 0600), 0);
  {
    // 100 MB without using the disk.
    int fd = ::open((dir() / "e-huge.yaml").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 100 << 20 is 104857600 bytes, a hundred times the cap of 1048576.
    ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
    ::close(fd);
  }
  // An endless source that reports no useful size, so a size check alone would not stop the read.
  fs::create_symlink("/dev/zero", dir() / "f-device.yaml");
  fs::create_symlink(dir() / "missing", dir() / "g-dangling.yaml");
  put("h-two-docs.yaml", profile_text("two") + "---\n" + profile_text("docs"));
  put("z-good.yaml", profile_text("good"));
  fs::create_symlink(dir() / "z-good.yaml", dir() / "y-link.yaml");  // a link to a file is a file

  auto start = std::chrono::steady_clock::now();
  // One "good" although two files carry it: y-link.yaml sorts first and takes the id, and
  // z-good.yaml is then a duplicate.
  EXPECT_EQ(user_ids(), (std::vector<std::string>{"good"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // This level reports each file separately and does not compare ids, so both y-link.yaml and
  // z-good.yaml come out as ok.
  auto files = user::load_user_profiles(config.path());
  std::vector<std::string> outcomes;
  for (const auto& [path, result] : files)
    outcomes.push_back(path.filename().string() + ": " +
                       (result.ok() ? "ok " + result.value().id : loader::error_text(result.error())));
  std::string d = dir().string();
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{
                "a-broken.yaml: YAML parse error: end of sequence flow not found at line 1 column 1",
                "b-invalid.yaml: profile field `id` failed validation: `Not-Valid` must be lowercase ASCII with `-` "
                "separators",
                "c-directory.yaml: IO error reading " + d + "/c-directory.yaml: Is a directory",
                "d-fifo.yaml: IO error reading " + d + "/d-fifo.yaml: not a regular file",
                "e-huge.yaml: IO error reading " + d + "/e-huge.yaml: file is larger than 1048576 bytes",
                "f-device.yaml: IO error reading " + d + "/f-device.yaml: not a regular file",
                "g-dangling.yaml: IO error reading " + d + "/g-dangling.yaml: No such file or directory",
                "h-two-docs.yaml: YAML parse error: the text holds more than one document at line 18 column 1",
                "y-link.yaml: ok good",
                "z-good.yaml: ok good",
            }));
}

TEST_F(ProfileLoad, EachLoadReadsTheFilesAfresh) {
  EXPECT_EQ(user_ids(), std::vector<std::string>{});
  put("new.yaml", profile_text("new-tool", "First"));
  EXPECT_EQ(user_ids(), std::vector<std::string>{"new-tool"});
  put("new.yaml", profile_text("new-tool", "Second"));
  // User profiles come after the built-ins, so back() is the one just rewritten under the same
  // path.
  EXPECT_EQ(load_all(config.path()).back().name, "Second");
  fs::remove(dir() / "new.yaml");
  EXPECT_EQ(user_ids(), std::vector<std::string>{});
}

TEST_F(ProfileLoad, AtMostTheFirstThousandAndTwentyFourFilesCount) {
  fs::create_directories(dir());
  // Two files over the cap. Starting at 10000 gives each number five digits, so byte order equals
  // numeric order; otherwise p10 would sort before p2. With a cap of 1024 the last one kept is
  // p11023, and since a directory lists its entries in no set order, the cap must apply after
  // sorting.
  for (size_t i = 0; i < user::kMaxUserProfiles + 2; ++i)
    write_all(dir() / util::format("p{}.yaml", 10000 + i), profile_text(util::format("p{}", 10000 + i)));
  auto ids = user_ids();
  ASSERT_EQ(ids.size(), user::kMaxUserProfiles);
  EXPECT_EQ(ids.front(), "p10000");
  EXPECT_EQ(ids.back(), util::format("p{}", 10000 + user::kMaxUserProfiles - 1));
}

TEST(ProfileLoadFile, ReadsOnlyWhatTheCapAllows) {
  holvik::testing::TempDir tmp;
  std::string text = profile_text("padded");
  // The 3 covers "# " and the newline, so the comment line fills the text to exactly the cap and
  // the YAML stays valid.
  text += "# " + std::string(kMaxProfileBytes - text.size() - 3, 'x') + "\n";
  ASSERT_EQ(text.size(), kMaxProfileBytes);
  write_all(tmp / "edge.yaml", text);
  auto at_cap = Profile::load_from_file(tmp / "edge.yaml");
  ASSERT_TRUE(at_cap.ok()) << loader::error_text(at_cap.error());
  EXPECT_EQ(at_cap.value().id, "padded");
  // One byte more than the accepted file, which shows that the cap itself is still allowed.
  write_all(tmp / "over.yaml", text + "\n");
  auto over = Profile::load_from_file(tmp / "over.yaml");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(loader::error_text(over.error()),
            "IO error reading " + (tmp / "over.yaml").string() + ": file is larger than 1048576 bytes");
}

}  // namespace
}  // namespace holvik::profile
