/*
 * Exercises the saved application state against real files in temporary directories: loading,
 * changing, writing and loading again. Memory is the authority. A change is applied there first
 * and then written out, so a failed write loses nothing and a later write carries it. Settings and
 * each profile's last workspace live in state.json, the lists of recent workspaces in recent.json,
 * and touching a workspace writes them in that order. Many tests load a second AppState from the
 * same directory to see what the disk really holds.
 */
#include "state/app_state.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <latch>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/format.hpp"

namespace holvik::state {
namespace {

using holvik::testing::ScopedEnv;

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_all;
using testing::TempDir;

AppState load_ok(const fs::path& dir) {
  auto s = AppState::load_from(dir);
  if (!s.ok()) ADD_FAILURE() << error_text(s.error());
  return std::move(s).value();
}

// Gives success a text of its own, so that a test can compare one string whether it expects a load
// or an error.
std::string load_error(const fs::path& dir) {
  auto s = AppState::load_from(dir);
  return s.ok() ? std::string("<loaded>") : error_text(s.error());
}

TEST(AppState, FreshDirectoryIsCreatedPrivateAndStaysEmptyUntilTheFirstChange) {
  TempDir tmp;
  // None of the three levels exists yet, so loading has to create the parents as well.
  fs::path dir = tmp / "deep/er/holvik-desktop";
  AppState app = load_ok(dir);
  EXPECT_EQ(app.config_dir(), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Loading alone leaves no file behind, and neither do the reads below.
  EXPECT_TRUE(names_in(dir).empty());

  // Asking for an unknown profile is not an error. It gives an empty state that carries the
  // requested id.
  WorkspaceState w = app.get("claude");
  EXPECT_EQ(w.profile_id, "claude");
  EXPECT_TRUE(w.recent.empty());
  EXPECT_FALSE(w.last_workspace);
  // An unset last workspace is left out of the JSON altogether, whereas an unset terminal is
  // written as null.
  EXPECT_EQ(json_of(w).dump(), R"({"profile_id":"claude","recent":[]})");
  EXPECT_EQ(json_of(app.settings()).dump(), R"({"preferred_terminal":null,"device_access":[]})");
  EXPECT_TRUE(names_in(dir).empty());

  // The value is the same as before, but no state file has been written yet, so this call still
  // creates one. A settings change does not create recent.json.
  ASSERT_TRUE(app.set_preferred_terminal(std::nullopt).ok());
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"state.json"});
  EXPECT_EQ(read_all(dir / "state.json"),
            "{\n"
            "  \"last_workspace\": {},\n"
            "  \"settings\": {\n"
            "    \"preferred_terminal\": null,\n"
            "    \"device_access\": []\n"
            "  }\n"
            "}");
}

TEST(AppState, AnExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  fs::path dir = tmp / "holvik-desktop";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The mode given to mkdir is reduced by the umask. chmod sets exactly 0755, so the check below
  // does not depend on the environment.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  load_ok(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(AppState, WritesTheFilesInTheirFixedFormat) {
  TempDir tmp;
  AppState app = load_ok(tmp.path());
  ASSERT_TRUE(app.set_preferred_terminal("kitty").ok());
  // Given out of order and with a duplicate: the ids are held as a set, so the file lists "camera"
  // once and before "gpu-nvidia".
  ASSERT_TRUE(app.set_device_access({"gpu-nvidia", "camera", "camera"}).ok());
  auto first = app.touch_workspace("claude", "/w/proj");
  ASSERT_TRUE(first.ok());
  // The trailing slash is kept in the stored path, but the label made from it is just "other".
  auto second = app.touch_workspace("aider", "/w/other/");
  ASSERT_TRUE(second.ok());
  // The time stamps come from the clock, so the expected text is filled in from the returned
  // states. Profiles are written in key order, which puts aider's t2 before claude's t1.
  int64_t t1 = first->recent.at(0).last_used_at, t2 = second->recent.at(0).last_used_at;

  EXPECT_EQ(read_all(tmp / "state.json"),
            "{\n"
            "  \"last_workspace\": {\n"
            "    \"aider\": \"/w/other/\",\n"
            "    \"claude\": \"/w/proj\"\n"
            "  },\n"
            "  \"settings\": {\n"
            "    \"preferred_terminal\": \"kitty\",\n"
            "    \"device_access\": [\n"
            "      \"camera\",\n"
            "      \"gpu-nvidia\"\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(read_all(tmp / "recent.json"),
            util::format("{\n"
                         "  \"by_profile\": {\n"
                         "    \"aider\": [\n"
                         "      {\n"
                         "        \"workspace_path\": \"/w/other/\",\n"
                         "        \"last_used_at\": {},\n"
                         "        \"label\": \"other\"\n"
                         "      }\n"
                         "    ],\n"
                         "    \"claude\": [\n"
                         "      {\n"
                         "        \"workspace_path\": \"/w/proj\",\n"
                         "        \"last_used_at\": {},\n"
                         "        \"label\": \"proj\"\n"
                         "      }\n"
                         "    ]\n"
                         "  }\n"
                         "}",
                         t2, t1));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "recent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What was written reads back as what memory holds.
  AppState again = load_ok(tmp.path());
  // Compares whole values, so a field that is written but not read back would show up here.
  EXPECT_EQ(again.settings(), app.settings());
  EXPECT_EQ(again.get("claude"), app.get("claude"));
  EXPECT_EQ(again.get("aider"), app.get("aider"));
}

// The list is a most-recently-used list for each profile: touching a known path moves it to the
// front instead of adding it again.
TEST(AppState, TouchingKeepsOneEntryPerPathNewestFirstAtMostTwenty) {
  TempDir tmp;
  AppState app = load_ok(tmp.path());
  // Whole seconds, the unit of last_used_at, so a touch within the same second still satisfies the
  // comparison.
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ASSERT_TRUE(app.touch_workspace("claude", "/w/proj").ok());
  ASSERT_TRUE(app.touch_workspace("claude", "/w/other").ok());
  auto w = app.touch_workspace("claude", "/w//proj/");  // the same path, written differently
  ASSERT_TRUE(w.ok());
  // Three touches leave two entries, because paths are compared without regard to doubled or
  // trailing slashes.
  ASSERT_EQ(w->recent.size(), 2u);
  EXPECT_EQ(w->recent[0].workspace_path, "/w//proj/");  // held as last given
  EXPECT_EQ(w->recent[0].label, "proj");
  EXPECT_GE(w->recent[0].last_used_at, before);
  // Not strictly greater: touches within one second carry equal stamps, so the order must come
  // from the position in the list.
  EXPECT_GE(w->recent[0].last_used_at, w->recent[1].last_used_at);
  EXPECT_EQ(w->recent[1].workspace_path, "/w/other");
  EXPECT_EQ(w->last_workspace, fs::path("/w//proj/"));

  // Another profile's entry, which must survive the flood of claude's touches below.
  ASSERT_TRUE(app.touch_workspace("aider", "/elsewhere").ok());
  // Touches /w/0 to /w/20 on top of the two earlier entries, 23 paths in all. The newest twenty
  // stay, so index 0 holds /w/20 and index 19 holds /w/1, while /w/0, proj and other have dropped
  // out.
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(app.touch_workspace("claude", util::format("/w/{}", i)).ok());
  WorkspaceState claude = app.get("claude");
  ASSERT_EQ(claude.recent.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(claude.recent[i].workspace_path, util::format("/w/{}", 20 - i));
  EXPECT_EQ(claude.last_workspace, fs::path("/w/20"));
  WorkspaceState aider = app.get("aider");
  ASSERT_EQ(aider.recent.size(), 1u);
  EXPECT_EQ(aider.recent[0].workspace_path, "/elsewhere");
  EXPECT_EQ(load_ok(tmp.path()).get("claude"), claude);
}

// The label is the last real name in the path, skipping a trailing slash or dot. With no such
// name, as for "/" or "/home/..", the whole path serves. A last name that is not valid UTF-8 gives
// "workspace", but bad bytes earlier in the path do no harm.
TEST(AppState, LabelsFallBackToTheWholePathThenToAFixedWord) {
  struct Row {
    std::string path, label;
  } rows[] = {
      {"/home/u/proj", "proj"}, {"/home/u/proj/", "proj"}, {"/home/u/proj/.", "proj"}, {"/", "/"},
      {"/home/..", "/home/.."}, {"\xFF/proj", "proj"},      {"/x/\xFF", "workspace"},   {"rel", "rel"},
  };
  for (const auto& row : rows) EXPECT_EQ(workspace_label(row.path), row.label) << row.path;
}

// An empty file counts as no saved state, but one holding only white space is a parse error.
// Unknown fields and repeated device ids are accepted, while a repeated known field such as
// "settings" is refused.
TEST(AppState, ReadsWhatItAcceptsAndNamesTheFileOfWhatItRefuses) {
  struct Row {
    const char* file;
    // A std::string and not a C string, because two rows contain a NUL byte. They pass an explicit
    // length, as the text would otherwise end at the NUL.
    std::string content;
    std::string error;  // empty: loads; else a fragment of the error text
  } rows[] = {
      {"state.json", "", ""},
      {"recent.json", "", ""},
      {"state.json", "{}", ""},
      {"state.json", R"({"settings":{"device_access":["b","a","b"]},"future":1})", ""},
      {"state.json", " \n", "JSON parse error on {}/state.json: parse error at line 2, column 1"},
      {"state.json", "5", "JSON parse error on {}/state.json: invalid type: integer `5`, expected struct PersistedState at line 1 column 1"},
      {"state.json", R"({"settings":{},"settings":{}})", "duplicate field `settings`"},
      {"state.json", R"({"settings":{"preferred_terminal":7}})", "invalid type: integer `7`, expected a string"},
      {"state.json", R"({"settings":[]})", "expected struct Settings"},
      {"state.json", R"({"last_workspace":{"p":5}})", "expected path string"},
      {"state.json", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"recent.json", R"({"by_profile":{"p":[{"workspace_path":"/w","last_used_at":1}]}})",
       "JSON parse error on {}/recent.json: missing field `label` at line 1"},
      {"recent.json", R"({"by_profile":{"p":[{"workspace_path":"/w","last_used_at":1.5,"label":"w"}]}})",
       "invalid type: floating point `1.5`, expected i64"},
      {"recent.json", R"({"by_profile":{"p":{}}})", "invalid type: map, expected a sequence"},
      {"recent.json", R"([])", "expected struct RecentEnvironments"},
      {"recent.json", R"({"by_profile":{"p":[5]}})", "expected struct RecentEnvironment "},
      // Bytes after a NUL would be lost at the next write.
      {"state.json", std::string("{}\0garbage", 10), "JSON parse error on {}/state.json: trailing characters at line 1 column 3"},
      {"recent.json", std::string("{\"by_profile\":{}}\0", 18), "trailing characters at line 1 column 18"},
  };
  for (const auto& row : rows) {
    // A fresh directory for each row, so just one of the two files exists. The absent one is never
    // an error.
    TempDir tmp;
    testing::write_all(tmp / row.file, row.content);
    std::string got = load_error(tmp.path());
    if (row.error.empty()) {
      EXPECT_EQ(got, "<loaded>") << row.content;
    } else {
      // Puts the directory into fragments that have a placeholder. The others come through
      // unchanged.
      std::string want = util::format(row.error, tmp.path().string());
      EXPECT_NE(got.find(want), std::string::npos) << row.content << "\n got: " << got << "\nwant: " << want;
    }
  }
}

TEST(AppState, LaterProfileKeysWinAndNothingIsNormalised) {
  TempDir tmp;
  // Profile ids are map keys, and there the later duplicate replaces the earlier one, unlike a
  // repeated struct field, which fails the load.
  testing::write_all(tmp / "state.json",
                     R"({"last_workspace":{"p":"/first","p":"/second"},
                         "settings":{"preferred_terminal":null,"device_access":["b","a","a"]}})");
  // Builds 25 entries with stamps 0 to 24, oldest first: too many and in the wrong order for a
  // list made by touching.
  std::string list = "[";
  for (int i = 0; i < 25; ++i)
    list += util::format(R"({}{{"workspace_path":"/w/{}","last_used_at":{},"label":"w"}})", i ? "," : "", i, i);
  list += "]";
  // Doubled braces stand for single ones here, and the one {} takes the list. The empty first "p"
  // must lose to the full second one.
  testing::write_all(tmp / "recent.json",
                     util::format(R"({{"by_profile":{{"p":[],"p":{}}}}})", list));
  AppState app = load_ok(tmp.path());
  WorkspaceState p = app.get("p");
  EXPECT_EQ(p.last_workspace, fs::path("/second"));
  // The limit of twenty is applied when a workspace is touched, not when the file is read.
  ASSERT_EQ(p.recent.size(), 25u);  // longer than 20 and oldest first: kept as read
  EXPECT_EQ(p.recent[0].workspace_path, "/w/0");
  EXPECT_EQ(app.device_access(), (std::set<std::string>{"a", "b"}));
}

TEST(AppState, UnreadableFilesAreErrorsNotDefaults) {
  {
    TempDir tmp;
    fs::create_directory(tmp / "state.json");
    EXPECT_EQ(load_error(tmp.path()), util::format("IO error on {}/state.json: Is a directory", tmp.path().string()));
  }
  {
    // A FIFO would block a plain open until some writer came along.
    TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "recent.json").c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(load_error(tmp.path()),
              util::format("IO error on {}/recent.json: not a regular file", tmp.path().string()));
    // Allows for a slow machine, but not for a load that waits on the FIFO before giving up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  {
    TempDir tmp;
    // The comma expression first creates the file and then yields its path. truncate extends it to
    // 16777217 bytes, one over the limit, without writing that much data.
    ASSERT_EQ(::truncate((testing::write_all(tmp / "state.json", "{"), tmp / "state.json").c_str(),
                         static_cast<off_t>(kMaxStateFileBytes) + 1),
              0);
    EXPECT_EQ(load_error(tmp.path()),
              util::format("IO error on {}/state.json: file is larger than 16777216 bytes", tmp.path().string()));
  }
  {
    TempDir tmp;
    testing::write_all(tmp / "file", "x");
    // A regular file stands where a parent directory is needed, so creating the directory fails.
    // The error names the directory, not a state file.
    EXPECT_EQ(load_error(tmp / "file/holvik-desktop"),
              util::format("IO error on {}/file/holvik-desktop: Not a directory", tmp.path().string()));
  }
}

TEST(AppState, PermissionDeniedIsAnError) {
  // The mode set below does not stop root, for whom the load would succeed and the check fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir tmp;
  testing::write_all(tmp / "state.json", "{}");
  ASSERT_EQ(::chmod((tmp / "state.json").c_str(), 0), 0);
  EXPECT_EQ(load_error(tmp.path()),
            util::format("IO error on {}/state.json: Permission denied", tmp.path().string()));
}

TEST(AppState, AFailedWriteKeepsTheChangeForTheNextWrite) {
  TempDir tmp;
  AppState app = load_ok(tmp.path());
  // A directory where state.json belongs makes the rename fail.
  fs::create_directories(tmp / "state.json" / "x");
  auto failed = app.set_preferred_terminal("foot");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(error_text(failed.error()), util::format("IO error on {}/state.json: Is a directory", tmp.path().string()));
  // The setter reported an error, yet memory holds the new value. A caller must not take a failure
  // to mean that the change was undone.
  EXPECT_EQ(app.settings().preferred_terminal, "foot");

  auto touched = app.touch_workspace("p", "/w");
  ASSERT_FALSE(touched.ok());
  EXPECT_FALSE(fs::exists(tmp / "recent.json"));  // not written after state.json failed
  // Both parts of the touch are in memory, although neither file was written.
  EXPECT_EQ(app.get("p").recent.size(), 1u);

  fs::remove_all(tmp / "state.json");
  // Changes something unrelated. As state.json is written whole, the terminal and the last
  // workspace from the two failed calls reach the disk with it.
  ASSERT_TRUE(app.set_device_access({"camera"}).ok());
  AppState again = load_ok(tmp.path());
  EXPECT_EQ(again.settings().preferred_terminal, "foot");
  EXPECT_EQ(again.get("p").last_workspace, fs::path("/w"));
  EXPECT_TRUE(again.get("p").recent.empty());  // recent.json has not been written yet
}

// Launching the same workspace again leaves state.json as it is: only a
// change, or a file a failed write may have left otherwise, is written.
TEST(AppState, StateIsWrittenAgainOnlyWhenItChangedOrTheLastWriteFailed) {
  TempDir tmp;
  AppState app = load_ok(tmp.path());
  auto state_file = [&] { return read_all(tmp / "state.json"); };
  // Gives 0 when the file is missing, which no real file's number should equal.
  auto inode = [&] {
    struct stat st {};
    return ::stat((tmp / "state.json").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(app.touch_workspace("p", "/w").ok());
  const auto first = inode();  // every write replaces the file: a new inode
  ASSERT_TRUE(app.touch_workspace("p", "/w").ok());
  // The second touch changes only the time stamp in recent.json, so state.json must not be
  // replaced.
  EXPECT_EQ(inode(), first);
  EXPECT_NE(read_all(tmp / "recent.json"), "");

  ASSERT_TRUE(app.touch_workspace("p", "/other").ok());
  // The replacement is written beside the old file and renamed over it. Both exist for a moment,
  // so their inode numbers must differ.
  EXPECT_NE(inode(), first);
  EXPECT_NE(state_file().find("/other"), std::string::npos);

  // A failed write (a directory in the file's place), then the same state
  // as the last good write: the file is gone, so it is written again.
  fs::remove(tmp / "state.json");
  fs::create_directories(tmp / "state.json" / "x");
  // Memory now says "/w", while the last good write said "/other". Comparing the next touch with
  // that write alone would find no difference and leave the file missing.
  ASSERT_FALSE(app.touch_workspace("p", "/w").ok());
  fs::remove_all(tmp / "state.json");
  ASSERT_TRUE(app.touch_workspace("p", "/other").ok());
  EXPECT_NE(state_file().find("/other"), std::string::npos);
}

// XDG_CONFIG_HOME wins if it is absolute and valid UTF-8, even with no home. Otherwise an absolute
// HOME gets ".config" added. With neither there is no directory, as a relative one would depend on
// where the program was started.
TEST(AppState, ConfigDirectoryResolution) {
  struct Row {
    const char* xdg;
    const char* home;
    std::optional<std::string> dir;
  } rows[] = {
      {"/x/config", "/home/u", "/x/config/holvik-desktop"},
      {"/x/config/", "/home/u", "/x/config/holvik-desktop"},
      {"", "/home/u", "/home/u/.config/holvik-desktop"},
      {nullptr, "/home/u", "/home/u/.config/holvik-desktop"},
      {"relative/config", "/home/u", "/home/u/.config/holvik-desktop"},
      {"/x/\xFF", "/home/u", "/home/u/.config/holvik-desktop"},
      {"/x/config", nullptr, "/x/config/holvik-desktop"},
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
      {nullptr, "relative/home", std::nullopt},
      {"relative", ".", std::nullopt},
  };
  for (const auto& row : rows) {
    auto dir = resolve_config_dir(row.xdg, row.home);
    // Compared as text because path equality ignores doubled slashes, which would hide a bad join
    // for "/x/config/".
    EXPECT_EQ(dir ? std::optional<std::string>(dir->native()) : std::nullopt, row.dir)
        << (row.xdg ? row.xdg : "(unset)") << " / " << (row.home ? row.home : "(unset)");
  }
}

// Restores an environment variable when the test ends.
TEST(AppState, LoadUsesTheEnvironment) {
  TempDir tmp;
  {
    // Set but empty, which has to count the same as unset.
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", tmp.path().c_str());
    auto app = AppState::load();
    ASSERT_TRUE(app.ok()) << error_text(app.error());
    EXPECT_EQ(app->config_dir(), tmp / ".config/holvik-desktop");
    EXPECT_TRUE(fs::is_directory(tmp / ".config/holvik-desktop"));
  }
  // HOME unset, empty and relative must all end in the same error, with no directory made up in
  // their place.
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative")}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv h("HOME", home);
    auto app = AppState::load();
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(error_text(app.error()), "home directory unavailable (can't resolve XDG_CONFIG_HOME)");
  }
}

// Writers race on the GUI thread and on workers; whatever order they run in,
// the files must end up holding what memory holds. Each round releases all
// threads at once so that their writes overlap.
TEST(AppState, ConcurrentChangesLeaveTheDiskEqualToMemory) {
  TempDir tmp;
  AppState app = load_ok(tmp.path());
  constexpr int kThreads = 8, kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    // A latch counts down only once, so every round needs a new one.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Three profiles for eight threads, so that some threads touch the same list: p0 is shared
        // by threads 0, 3 and 6.
        std::string profile = util::format("p{}", t % 3);
        start.arrive_and_wait();
        EXPECT_TRUE(app.touch_workspace(profile, util::format("/w/{}/{}", round, t)).ok());
        EXPECT_TRUE(app.set_preferred_terminal(util::format("term-{}-{}", round, t)).ok());
        // Only odd threads change the device list, so some settings writes overlap with touches
        // that leave it alone.
        if (t % 2) {
          EXPECT_TRUE(app.set_device_access({util::format("id-{}", t)}).ok());
        }
        (void)app.get(profile);
      });
    }
    // All writers must have finished before the comparison. Which thread wins is left open: the
    // check is only that disk and memory agree on it.
    for (auto& th : threads) th.join();
    AppState disk = load_ok(tmp.path());
    ASSERT_EQ(disk.settings(), app.settings()) << "round " << round;
    for (const char* p : {"p0", "p1", "p2"}) ASSERT_EQ(disk.get(p), app.get(p)) << p << " round " << round;
  }
  // p0 got three different paths in each of 25 rounds, 75 in all, so its list must be at the
  // limit.
  EXPECT_EQ(app.get("p0").recent.size(), 20u);
  // No temporary file from the overlapping writes may be left behind.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"recent.json", "state.json"}));
}

}  // namespace
}  // namespace holvik::state
