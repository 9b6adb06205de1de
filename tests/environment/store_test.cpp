// EnvironmentStore against real files in a temporary configuration
// directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "environment/store.hpp"
#include "support/temp_dir.hpp"
#include "util/format.hpp"

namespace holvik::environment {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all;

// Whole seconds since the epoch, the unit the tests compare created_at with.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// For well-formed ids only, since the parse result is unwrapped without a check.
util::Uuid id_of(std::string_view text) { return util::parse_uuid(text).value(); }

// Builds one record as JSON, named after its last_used value, so that a test can tell from "n-3"
// which record it got. The extra text goes in just before the closing brace and must therefore
// bring its own leading comma, as in ,"frozen":true.
std::string record(std::string_view id, int64_t last_used, std::string_view extra = "") {
  return util::format(
      R"({"id":"{}","name":"n-{}","folders":["/w"],"state":"secured","created_at":1,"last_used_at":{}{}})", id,
      last_used, last_used, extra);
}

// The members are initialised in the order written, so tmp has to come before dir, and dir before
// file. The directory dir does not exist yet: a test that puts a file there before loading must
// create it first.
struct Store : ::testing::Test {
  testing::TempDir tmp;
  fs::path dir = tmp / "cfg";
  fs::path file = dir / "environments.json";

  // Meant for loads that should succeed. Tests that expect an error call load_from themselves and
  // inspect the result.
  EnvironmentStore load() {
    auto s = EnvironmentStore::load_from(dir);
    if (!s.ok()) ADD_FAILURE() << error_text(s.error());
    return std::move(s).value();
  }

  // The file as written now must be exactly what the store holds.
  void expect_file_matches(const EnvironmentStore& store) {
    // The list comes in order of last use, so the records are filed by id again before they are
    // serialised. The comparison is byte for byte, which makes layout and record order part of
    // what is checked.
    Persisted expected;
    for (auto& e : store.list()) expected.emplace(e.id, e);
    EXPECT_EQ(read_all(file), write_environments_file(expected).value());
  }
};

TEST_F(Store, LoadCreatesTheDirectoryAndStartsEmptyWithoutWriting) {
  auto store = load();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(store.list().empty());
  EXPECT_FALSE(fs::exists(file));
  // The directory name is the id in lower case with hyphens, however the id was spelled when it
  // was parsed.
  EXPECT_EQ(store.overlay_root_for(id_of("0F8FAD5B-D9CB-469F-A165-70867728950E")),
            dir / "overlays" / "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST_F(Store, EmptyFileIsEmptyButWhitespaceIsAJsonError) {
  fs::create_directories(dir);
  // A file of zero bytes loads as an empty set. A single space and newline are content, so they
  // reach the JSON parser and fail there.
  write_all(file, "");
  EXPECT_TRUE(load().list().empty());
  write_all(file, " \n");
  auto s = EnvironmentStore::load_from(dir);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, EnvironmentError::Kind::Json);
  // Only the start of the message is compared, up to the path and colon; the rest is the parser's
  // own wording.
  EXPECT_EQ(error_text(s.error()).rfind("JSON error on " + file.string() + ": ", 0), 0u) << error_text(s.error());
}

TEST_F(Store, AFileThatCannotBeReadStopsTheLoad) {
  // Only a missing or empty file counts as empty: anything else standing
  // under the name must not load as an empty set that the next change
  // would write over.
  fs::create_directories(file / "sub");
  auto s = EnvironmentStore::load_from(dir);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(error_text(s.error()), "IO error on " + file.string() + ": Is a directory");
  fs::remove_all(file);
  // A plain open for reading would wait here for a writer that never comes, so the load has to
  // find out what kind of file it is without blocking.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  s = EnvironmentStore::load_from(dir);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(error_text(s.error()), "IO error on " + file.string() + ": not a regular file");
}

TEST_F(Store, TheDirectoryThatCannotBeCreatedIsAnIoError) {
  // A regular file stands where a parent directory is needed, so creating cfg below it fails.
  write_all(tmp / "plain", "x");
  auto s = EnvironmentStore::load_from(tmp / "plain" / "cfg");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(error_text(s.error()), "IO error on " + (tmp / "plain" / "cfg").string() + ": Not a directory");
}

TEST_F(Store, OlderProjectsFileIsRenamedUnlessTheNewOneExists) {
  const std::string a = "00000000-0000-4000-8000-00000000000a";
  const std::string b = "00000000-0000-4000-8000-00000000000b";
  fs::create_directories(dir);
  // The older layout keeps its records under "projects", while a file written by the store has
  // "environments" as its top-level key.
  std::string legacy = R"({"projects":{")" + a + "\":" + record(a, 5, R"(,"frozen":true)") + "}}";
  write_all(dir / "projects.json", legacy);
  {
    auto store = load();
    EXPECT_FALSE(fs::exists(dir / "projects.json"));
    EXPECT_EQ(read_all(file), legacy);  // renamed, not rewritten
    ASSERT_EQ(store.list().size(), 1u);
    EXPECT_EQ(store.list()[0].id, id_of(a));
    // Loading clears the frozen flag in memory; the file keeps it until the
    // next write.
    EXPECT_FALSE(store.list()[0].frozen);
    // touch changes nothing but the time, yet it writes the whole set, and with it the new key and
    // the cleared flag.
    ASSERT_TRUE(store.touch(id_of(a)).ok());
    EXPECT_EQ(read_all(file).find("\"frozen\": true"), std::string::npos);
    EXPECT_EQ(read_all(file).rfind("{\n  \"environments\": {", 0), 0u);
  }
  // With both files present the older one is neither read nor moved: record b stays out of the
  // list and projects.json keeps its content.
  std::string other = R"({"projects":{")" + b + "\":" + record(b, 5) + "}}";
  write_all(dir / "projects.json", other);
  auto store = load();
  EXPECT_EQ(read_all(dir / "projects.json"), other);
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0].id, id_of(a));
}

TEST_F(Store, ListIsMostRecentFirstWithTiesInIdOrder) {
  // The ids are deliberately out of order in the file, so a tie that merely kept file order would
  // show as 3, 1, 4 instead of 1, 3, 4.
  const char* ids[] = {"30000000-0000-4000-8000-000000000000", "10000000-0000-4000-8000-000000000000",
                       "20000000-0000-4000-8000-000000000000", "40000000-0000-4000-8000-000000000000"};
  int64_t times[] = {100, 100, 300, 100};
  std::string members;
  for (int i = 0; i < 4; ++i) members += util::format("{}\"{}\":{}", i ? "," : "", ids[i], record(ids[i], times[i]));
  fs::create_directories(dir);
  write_all(file, "{\"environments\":{" + members + "}}");
  auto store = load();
  // Shortens each id to its first digit, which is different for all four records.
  auto order = [&] {
    std::vector<std::string> out;
    for (const auto& e : store.list()) out.push_back(e.id.hyphenated().substr(0, 1));
    return out;
  };
  // Record 2 leads with time 300. The other three share time 100 and follow by id: 1, 3, 4.
  EXPECT_EQ(order(), (std::vector<std::string>{"2", "1", "3", "4"}));
  // get, list and a failed change stamp nothing; any change moves a record
  // to the front.
  (void)store.get(id_of(ids[3]));
  EXPECT_EQ(order(), (std::vector<std::string>{"2", "1", "3", "4"}));
  // The record was not frozen before, so no setting changes, but the call still stamps the current
  // time, which is far above 300.
  ASSERT_TRUE(store.set_frozen(id_of(ids[3]), false).ok());
  EXPECT_EQ(order(), (std::vector<std::string>{"4", "2", "1", "3"}));
  // Records 3 and 4 may now carry the same second. The lower id wins a tie, so 3 comes first
  // whether or not the clock has moved on.
  ASSERT_TRUE(store.close(id_of(ids[0])).ok());
  EXPECT_EQ(order()[0], "3");
  expect_file_matches(store);
}

TEST_F(Store, CreateKeepsItsInputAsGivenAndStampsBothTimes) {
  auto store = load();
  // Refused before a record is made: no file appears, and the store is still usable for the next
  // create.
  auto none = store.create("x", {}, {"claude"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(error_text(none.error()), "project must have at least one folder");
  EXPECT_FALSE(fs::exists(file));

  // Taken before the call as a lower bound, since the exact second of creation cannot be known.
  int64_t before = now_seconds();
  // Spaces around the name, two spellings of one folder and a repeated tool id all have to come
  // back unchanged. Cleaning and comparing happen in later operations, not in create.
  auto made = store.create("  My env ", {"/a/", "/a", "rel"}, {"claude", "claude", " x"});
  ASSERT_TRUE(made.ok());
  const Environment& e = made.value();
  EXPECT_EQ(e.id.bytes[6] >> 4, 4);  // version 4
  EXPECT_EQ(e.name, "  My env ");
  EXPECT_EQ(e.folders, (std::vector<fs::path>{"/a/", "/a", "rel"}));
  EXPECT_EQ(e.tool_profile_ids, (std::vector<std::string>{"claude", "claude", " x"}));
  EXPECT_GE(e.created_at, before);
  EXPECT_EQ(e.created_at, e.last_used_at);
  EXPECT_EQ(e.state, EnvironmentState::secured);
  EXPECT_EQ(store.get(e.id), e);
  expect_file_matches(store);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Store, FolderOperationsCompareByComponents) {
  auto store = load();
  util::Uuid id = store.create("e", {"/a/b", "/c"}, {}).value().id;
  // "/a//b/" has the same components as "/a/b", so it disables that folder, but the list keeps the
  // spelling it was given.
  ASSERT_TRUE(store.set_folder_enabled(id, "/a//b/", false).ok());
  ASSERT_TRUE(store.set_folder_enabled(id, "/elsewhere", false).ok());  // not a folder: still listed
  EXPECT_EQ(store.get(id)->disabled_folders, (std::vector<fs::path>{"/a//b/", "/elsewhere"}));
  // The disabled entry "/a//b/" takes out "/a/b", again by components, and "/elsewhere" matches no
  // folder. That leaves "/c".
  EXPECT_EQ(store.get(id)->enabled_folders(), std::vector<fs::path>{"/c"});

  // Adding an equal path adds nothing but enables it again.
  auto added = store.add_folder(id, "/a/b/");
  ASSERT_TRUE(added.ok());
  // The folder keeps its first spelling, "/a/b", and the equal entry "/a//b/" has left the
  // disabled list.
  EXPECT_EQ(added->folders, (std::vector<fs::path>{"/a/b", "/c"}));
  EXPECT_EQ(added->disabled_folders, std::vector<fs::path>{"/elsewhere"});
  ASSERT_TRUE(store.add_folder(id, "/d/").ok());
  EXPECT_EQ(store.get(id)->folders, (std::vector<fs::path>{"/a/b", "/c", "/d/"}));

  ASSERT_TRUE(store.set_folder_readonly(id, "/c", true).ok());
  ASSERT_TRUE(store.set_folder_readonly(id, "/c/.", true).ok());  // replaces the equal entry
  EXPECT_EQ(store.get(id)->readonly_folders, std::vector<fs::path>{"/c/."});
  ASSERT_TRUE(store.set_folder_enabled(id, "/c", false).ok());
  // Takes the folder out of all three lists, whatever the spelling: "/c" from the folders and the
  // disabled ones, "/c/." from the read-only ones. "/elsewhere" is not equal and stays.
  ASSERT_TRUE(store.remove_folder(id, "/c//").ok());
  auto e = store.get(id).value();
  EXPECT_EQ(e.folders, (std::vector<fs::path>{"/a/b", "/d/"}));
  EXPECT_TRUE(e.readonly_folders.empty());
  EXPECT_EQ(e.disabled_folders, std::vector<fs::path>{"/elsewhere"});
  // Clearing a mark that was never set is no error.
  ASSERT_TRUE(store.set_folder_readonly(id, "/a/b", false).ok());
  // Removing what is not there still stamps and writes.
  write_all(file, "stale");
  // The store writes from memory without reading the file back, so the text "stale" is simply
  // replaced. Had the call skipped its write, that text would still be there.
  ASSERT_TRUE(store.remove_folder(id, "/nowhere").ok());
  expect_file_matches(store);
}

TEST_F(Store, ToolsFrameworksKeysAndHostsAreCleanedAsSpecified) {
  auto store = load();
  util::Uuid id = store.create("e", {"/w"}, {"a"}).value().id;
  ASSERT_TRUE(store.add_tool(id, "a").ok());
  ASSERT_TRUE(store.add_tool(id, " a").ok());  // not trimmed, not equal
  // The paused list is separate from the tool list: removing tool "a" below leaves its entry among
  // the paused ones.
  ASSERT_TRUE(store.pause(id, {"a"}).ok());
  ASSERT_TRUE(store.remove_tool(id, "a").ok());
  EXPECT_EQ(store.get(id)->tool_profile_ids, std::vector<std::string>{" a"});
  EXPECT_EQ(store.get(id)->paused_tool_profile_ids, std::vector<std::string>{"a"});
  ASSERT_TRUE(store.remove_tool(id, "missing").ok());

  // Each entry is trimmed, then dropped if it is empty or already present, in order of first
  // appearance. " rust " gives "rust", the blank entries vanish, including the wide space U+3000,
  // and "rust\t" repeats the first.
  ASSERT_TRUE(store.set_frameworks(id, {" rust ", "rust", "", "\u3000", "node", "rust\t"}).ok());
  EXPECT_EQ(store.get(id)->frameworks, (std::vector<std::string>{"rust", "node"}));

  // A list of blanks cleans down to an empty list, which is still a set value. It must not turn
  // into nullopt, which the last call here sets on purpose.
  ASSERT_TRUE(store.set_vault_keys(id, std::vector<std::string>{" ", "\n"}).ok());
  EXPECT_EQ(store.get(id)->vault_keys, std::vector<std::string>{});
  ASSERT_TRUE(store.set_vault_keys(id, std::vector<std::string>{"B", " A", "B"}).ok());
  EXPECT_EQ(store.get(id)->vault_keys, (std::vector<std::string>{"B", "A"}));
  ASSERT_TRUE(store.set_vault_keys(id, std::nullopt).ok());
  EXPECT_EQ(store.get(id)->vault_keys, std::nullopt);

  // "Example.COM" is lowered to "example.com", and the address with user, port and path reduces to
  // that same host, so it adds nothing. "*.ads.net" becomes ".ads.net". The bare "*" and "a b" are
  // dropped without failing the call.
  ASSERT_TRUE(store.set_blocked_hosts(id, {"Example.COM", "*", "https://u@example.com:1/x", "*.ads.net", "a b"}).ok());
  EXPECT_EQ(store.get(id)->blocked_hosts, (std::vector<std::string>{"example.com", ".ads.net"}));
  expect_file_matches(store);
}

TEST_F(Store, StateChanges) {
  auto store = load();
  util::Uuid id = store.create("e", {"/w"}, {}).value().id;
  // Resuming an environment that was never paused succeeds and returns no tools.
  auto resumed = store.resume(id);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->first.state, EnvironmentState::secured);
  EXPECT_TRUE(resumed->second.empty());

  ASSERT_TRUE(store.pause(id, {"a"}).ok());
  auto paused = store.pause(id, {"b", "c"});  // replaces the earlier list
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(paused->state, EnvironmentState::paused);
  EXPECT_EQ(paused->paused_tool_profile_ids, (std::vector<std::string>{"b", "c"}));
  // The result is a pair: the record after the change, and the tools that had been paused. The
  // record's own list is already cleared, so the caller has to take them from the second part.
  resumed = store.resume(id);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->second, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(resumed->first.paused_tool_profile_ids.empty());

  // These three calls give close something to clear: the active write mode, the frozen flag and
  // the paused tools.
  ASSERT_TRUE(store.set_active_write_mode(id, WriteMode::overlay).ok());
  ASSERT_TRUE(store.set_frozen(id, true).ok());
  ASSERT_TRUE(store.pause(id, {"x"}).ok());
  auto closed = store.close(id);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->state, EnvironmentState::closed);
  EXPECT_FALSE(closed->frozen);
  EXPECT_EQ(closed->active_write_mode, std::nullopt);
  EXPECT_TRUE(closed->paused_tool_profile_ids.empty());
  // A closed environment is not final: set_state brings it back to secured.
  auto reopened = store.set_state(id, EnvironmentState::secured);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->state, EnvironmentState::secured);

  ResourceLimits limits{10, std::nullopt, 64};
  ASSERT_TRUE(store.set_resource_limits(id, limits).ok());
  ASSERT_TRUE(store.set_write_mode(id, WriteMode::overlay).ok());
  ASSERT_TRUE(store.set_network_isolation(id, NetworkIsolation::strict).ok());
  // An empty name is accepted. The record returned also shows the settings made by the three calls
  // before it.
  auto e = store.rename(id, "");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->name, "");
  EXPECT_EQ(e->resource_limits, limits);
  EXPECT_EQ(e->write_mode, WriteMode::overlay);
  EXPECT_EQ(e->network_isolation, NetworkIsolation::strict);
  expect_file_matches(store);
}

TEST_F(Store, UnknownIdsFailWithNotFoundAndChangeNothing) {
  auto store = load();
  ASSERT_TRUE(store.create("e", {"/w"}, {}).ok());
  // The file's bytes before the failing calls. Even a new time stamp would change them, so
  // equality at the end shows that nothing was altered.
  std::string before = read_all(file);
  util::Uuid unknown = id_of("00000000-0000-4000-8000-0000000000ff");
  const std::string text = "project `00000000-0000-4000-8000-0000000000ff` not found";
  EXPECT_EQ(error_text(store.rename(unknown, "x").error()), text);
  EXPECT_EQ(error_text(store.touch(unknown).error()), text);
  EXPECT_EQ(error_text(store.duplicate(unknown).error()), text);
  EXPECT_EQ(error_text(store.destroy(unknown).error()), text);
  EXPECT_EQ(error_text(store.resume(unknown).error()), text);
  EXPECT_EQ(error_text(store.close(unknown).error()), text);
  // get reports an unknown id as an empty optional, unlike the changing operations above, which
  // return an error.
  EXPECT_FALSE(store.get(unknown).has_value());
  EXPECT_EQ(read_all(file), before);
}

TEST_F(Store, DuplicateCopiesSettingsButNotTheLifeCycle) {
  auto store = load();
  util::Uuid id = store.create("Site", {"/a", "/b"}, {"claude"}).value().id;
  ASSERT_TRUE(store.set_folder_enabled(id, "/b", false).ok());
  ASSERT_TRUE(store.set_folder_readonly(id, "/a", true).ok());
  ASSERT_TRUE(store.set_blocked_hosts(id, {"x.org"}).ok());
  ASSERT_TRUE(store.set_vault_keys(id, std::vector<std::string>{"K"}).ok());
  ASSERT_TRUE(store.set_frameworks(id, {"rust"}).ok());
  ASSERT_TRUE(store.set_resource_limits(id, {1, 2, 3}).ok());
  ASSERT_TRUE(store.set_network_isolation(id, NetworkIsolation::strict).ok());
  ASSERT_TRUE(store.set_write_mode(id, WriteMode::overlay).ok());
  // From here to the pause the source gets the life-cycle values that a copy must not take over:
  // an active write mode, the frozen flag and paused tools.
  ASSERT_TRUE(store.set_active_write_mode(id, WriteMode::overlay).ok());
  ASSERT_TRUE(store.set_frozen(id, true).ok());
  // pause comes last because its result is the reference for the source. Any change after it would
  // stamp a new time and break the comparison at the end.
  Environment source = store.pause(id, {"claude"}).value();

  auto copy = store.duplicate(id);
  ASSERT_TRUE(copy.ok());
  // Starts from the whole source and resets only what may differ, so any other field that
  // duplicate failed to copy makes the comparison fail.
  Environment expected = source;
  expected.id = copy->id;
  expected.name = "Site (copy)";
  expected.state = EnvironmentState::secured;
  expected.paused_tool_profile_ids.clear();
  expected.active_write_mode.reset();
  expected.frozen = false;
  expected.created_at = copy->created_at;
  expected.last_used_at = copy->last_used_at;
  EXPECT_EQ(copy.value(), expected);
  EXPECT_NE(copy->id, id);
  EXPECT_EQ(copy->created_at, copy->last_used_at);
  EXPECT_EQ(store.get(id), source);  // the source is untouched, its time too
  expect_file_matches(store);
}

TEST_F(Store, AFailedWriteKeepsTheChangeForTheNextWrite) {
  auto store = load();
  util::Uuid id = store.create("e", {"/w"}, {}).value().id;
  fs::path moved = tmp / "moved";
  // Moving the directory away makes the write fail for root too, which taking away permissions
  // would not do.
  fs::rename(dir, moved);
  auto renamed = store.rename(id, "kept");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().kind, EnvironmentError::Kind::Io);
  EXPECT_EQ(error_text(renamed.error()), "IO error on " + file.string() + ": No such file or directory");
  // The change is made in memory before the write and is not rolled back when the write fails,
  // although the caller gets an error.
  EXPECT_EQ(store.get(id)->name, "kept");
  fs::rename(moved, dir);
  // Each write stores the whole set, so a change to the frameworks also brings the earlier new
  // name to disk.
  ASSERT_TRUE(store.set_frameworks(id, {"go"}).ok());
  EXPECT_NE(read_all(file).find("\"name\": \"kept\""), std::string::npos);
  expect_file_matches(store);
}

// The later of two records filed under one id wins; the earlier is not lost
// silently: the first write keeps the file as it was beside it (0600) and
// says which record went where. A file without such records gets no copy.
TEST_F(Store, AnIdFiledTwiceKeepsTheOriginalFileBeforeTheFirstWrite) {
  const std::string a = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
  // The same id in capitals without hyphens. As JSON keys the two texts differ, so the clash shows
  // only once both are parsed as ids.
  const std::string a_other_spelling = "6FA459EAEE8A3CA4894EDB77E160355E";
  const std::string b = "16fd2706-8baf-433b-82eb-8c7fada847da";
  fs::create_directories(dir);
  // Doubled braces stand for single ones in the format string. The file holds n-1 under a, n-2
  // under b and n-3 under the other spelling of a.
  const std::string original = util::format(R"({{"environments":{{"{}":{},"{}":{},"{}":{}}}}})", a, record(a, 1), b,
                                            record(b, 2), a_other_spelling, record(a, 3));
  write_all(file, original);
  // Lists the files in the directory whose names end in .orig, which is how the kept originals are
  // recognised.
  auto copies = [&] {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().native().ends_with(".orig")) out.push_back(entry.path());
    return out;
  };

  auto store = load();
  ASSERT_EQ(store.list().size(), 2u);
  EXPECT_EQ(store.get(id_of(a))->name, "n-3");
  EXPECT_TRUE(copies().empty()) << "loading alone writes nothing";
  ::testing::internal::CaptureStderr();
  // The write is caused by record b, which has no part in the clash: any first write has to keep
  // the original, since it replaces the whole file.
  ASSERT_TRUE(store.touch(id_of(b)).ok());
  std::string said = ::testing::internal::GetCapturedStderr();

  auto kept = copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_all(kept[0]), original);
  struct stat st {};
  ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
  // The wider mask also takes in the set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(kept[0].filename().native().starts_with("environments.json.")) << kept[0];
  // The warning is compared in full: it names the file, the dropped record with the key it stood
  // under, and the path of the copy.
  EXPECT_EQ(said, "warning: " + file.string() + " named one environment id twice; the earlier record, \"n-1\" under " +
                      a + ", is dropped from it; the file as it was is kept at " + kept[0].string() + "\n");
  expect_file_matches(store);

  // Later writes have nothing more to keep.
  ASSERT_TRUE(store.touch(id_of(a)).ok());
  EXPECT_EQ(copies().size(), 1u);
  // The rewritten file names each id once, so a new store finds no clash in it and its first write
  // makes no second copy.
  auto reloaded = load();
  ASSERT_TRUE(reloaded.touch(id_of(b)).ok());
  EXPECT_EQ(copies().size(), 1u);
}

TEST_F(Store, AnInvalidPathFailsTheWriteAsJson) {
  auto store = load();
  // The byte 0xff cannot occur in UTF-8. A path may contain it, but the JSON file cannot hold it
  // as text.
  auto made = store.create("e", {std::string("/w/\xff")}, {});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(error_text(made.error()),
            "JSON error on " + file.string() + ": path contains invalid UTF-8 characters");
  // The record stays in memory, as after any failed write.
  EXPECT_EQ(store.list().size(), 1u);
}

TEST_F(Store, DestroyRemovesTheRecordAndItsOverlayRootOnly) {
  auto store = load();
  // A second environment that must survive, so that removing too much would be noticed.
  util::Uuid keep = store.create("keep", {"/w"}, {}).value().id;
  fs::path user_folder = tmp / "user";
  fs::create_directories(user_folder / "src");
  write_all(user_folder / "src" / "main.c", "int main;");
  util::Uuid id = store.create("gone", {user_folder.string()}, {}).value().id;

  fs::path root = store.overlay_root_for(id);
  fs::path slug = root / overlay_slug_for(user_folder);
  fs::create_directories(slug / "upper" / "deep" / "er");
  fs::create_directories(slug / "work" / "work");
  write_all(slug / "upper" / "deep" / "er" / "f", "x");
  // These links lead from the overlay into the user's own folder. Following them during removal
  // would delete the user's files, so only the links themselves may go.
  fs::create_symlink(user_folder, slug / "upper" / "link-to-user");
  fs::create_symlink(user_folder / "src" / "main.c", slug / "upper" / "file-link");
  // Neither directory can be emptied as it stands: the first cannot even be entered, and the
  // second lacks the write permission needed to remove "er" from it.
  fs::permissions(slug / "work" / "work", fs::perms::none);
  fs::permissions(slug / "upper" / "deep", fs::perms::owner_read | fs::perms::owner_exec);

  ASSERT_TRUE(store.destroy(id).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  // Only the environment's own directory goes; the overlays directory above it stays.
  EXPECT_TRUE(fs::exists(dir / "overlays"));
  EXPECT_EQ(read_all(user_folder / "src" / "main.c"), "int main;");
  EXPECT_FALSE(store.get(id).has_value());
  EXPECT_TRUE(store.get(keep).has_value());
  expect_file_matches(store);
  // Without an overlay root there is nothing to remove.
  util::Uuid plain = store.create("plain", {"/w"}, {}).value().id;
  ASSERT_TRUE(store.destroy(plain).ok());
}

TEST_F(Store, DestroyOfALinkedOverlayRootRemovesTheLinkNotItsTarget) {
  auto store = load();
  util::Uuid id = store.create("e", {"/w"}, {}).value().id;
  fs::path target = tmp / "target";
  fs::create_directories(target / "inner");
  write_all(target / "inner" / "precious", "p");
  fs::create_directories(dir / "overlays");
  // The overlay root itself is a link here, so the first path that destroy touches already leads
  // elsewhere.
  fs::create_symlink(target, store.overlay_root_for(id));
  ASSERT_TRUE(store.destroy(id).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(store.overlay_root_for(id))));
  EXPECT_EQ(read_all(target / "inner" / "precious"), "p");
}

TEST(OverlaySlug, WorkedExamples) {
  // The first four rows spell one folder in different ways and must share a slug, since repeated
  // slashes, "." and a trailing slash do not count. The space becomes "_", and "/" has no last
  // name, so "folder" stands in for it.
  struct Row {
    const char* folder;
    const char* slug;
  } rows[] = {
      {"/home/user/my project", "my_project-1953a6ae"},
      {"/home/user/my project/", "my_project-1953a6ae"},
      {"/home/user/./my project", "my_project-1953a6ae"},
      {"/home//user/my project", "my_project-1953a6ae"},
      {"/", "folder-58c79e45"},
  };
  for (const auto& row : rows) EXPECT_EQ(overlay_slug_for(row.folder), row.slug) << row.folder;
}

TEST(OverlaySlug, NamesAndDistinctHashes) {
  // Cuts off the last nine characters, the dash and the eight of the hash: "site-00000000" gives
  // "site". A slug too short to have that dash yields 0 in the check and fails it.
  auto name_of = [](const fs::path& p) {
    std::string s = overlay_slug_for(p);
    EXPECT_EQ(s.size() > 9 ? s[s.size() - 9] : 0, '-') << s;
    return s.substr(0, s.size() - 9);
  };
  // Each character outside the kept set becomes one "_", counted by character and not by byte: "ø"
  // has two bytes but gives one. The space and the opening bracket give two in a row.
  EXPECT_EQ(name_of("/x/Prøject (2)"), "Pr_ject__2_");
  // Two characters of three bytes each, so two underscores and not six.
  EXPECT_EQ(name_of("/x/日本"), "__");
  // Dots, dashes, digits and underscores are kept; only the emoji is replaced.
  EXPECT_EQ(name_of("/x/😀.v-1_"), "_.v-1_");
  EXPECT_EQ(name_of("/work/site/"), "site");
  EXPECT_EQ(name_of("/work/site/."), "site");
  // ".." is no usable name, and neither is "." or a name that is not valid UTF-8; all of them fall
  // back to "folder".
  EXPECT_EQ(name_of("/work/.."), "folder");
  EXPECT_EQ(name_of("."), "folder");
  EXPECT_EQ(name_of(std::string("/x/\xff")), "folder");
  // Same name, different folders: different directories. A leading "." is
  // part of the hash, so a relative path differs from its bare form.
  EXPECT_NE(overlay_slug_for("/a/site"), overlay_slug_for("/b/site"));
  EXPECT_NE(overlay_slug_for("./site"), overlay_slug_for("site"));
  // Unlike a leading ".", one at the end does not count towards the hash.
  EXPECT_EQ(overlay_slug_for("site/./"), overlay_slug_for("site"));
  // The component boundaries count, not just the bytes.
  EXPECT_NE(overlay_slug_for("/ab/c"), overlay_slug_for("/a/bc"));
}

}  // namespace
}  // namespace holvik::environment
