// The profile commands through the dispatcher, against a real AppState and
// user-profile directory in a temporary configuration directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "profile/builtin.hpp"
#include "profile/user.hpp"
#include "profile/yaml.hpp"
#include "state/app_state.hpp"
#include "support/command_calls.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"
#include "util/format.hpp"

namespace holvik::commands {
namespace {

namespace fs = std::filesystem;

// `tmp` is declared first and so destroyed last, after the state and the handle that were set up
// on its directory.
struct ProfileCommands : ::testing::Test {
  holvik::testing::TempDir tmp;
  std::shared_ptr<holvik::testing::RecordingHost> host = std::make_shared<holvik::testing::RecordingHost>();
  shell::AppHandle app{host};
  std::shared_ptr<state::AppState> state;

  // Loads the state from the still empty directory and registers it with the handle; a test that
  // skips this step gets the "state not managed" rejection seen in the last test.
  void SetUp() override {
    auto loaded = state::AppState::load_from(tmp.path());
    ASSERT_TRUE(loaded.ok());
    state = std::make_shared<state::AppState>(std::move(loaded).value());
    app.manage(state);
  }

  // SetUp leaves this directory absent. Tests that plant files create it themselves, and others
  // check that a refused command did not create it.
  fs::path user_dir() const { return tmp.path() / "user-profiles"; }

  // The answer as the page receives it: ok and the value, or not ok and the
  // rejection.
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return holvik::testing::call_command(app, name, std::move(args));
  }
  Json ok(const std::string& name, Json args = Json::object()) { return holvik::testing::command_ok(app, name, std::move(args)); }
  std::string err(const std::string& name, Json args = Json::object()) {
    return holvik::testing::command_err(app, name, std::move(args));
  }

  // An entry that is accepted as it stands, given a valid and free id. Tests add optional fields
  // or spoil one field, so an error can be traced to that change.
  static Json entry(std::string id) {
    return Json{{"id", id}, {"name", "My Tool"}, {"description", "mine"}, {"binary_name", "mytool"}};
  }
};

TEST_F(ProfileCommands, ListShowsTheBuiltinsThenUserProfiles) {
  Json list = ok("profile_list");
  ASSERT_EQ(list.size(), 8u);
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(list[0].dump(),
            R"({"id":"terminal","name":"Terminal","version":"1.0","description":"Shielded shell — run any command with the project's folders + network","signed":false,"expected_domain_count":0,"vault_key_count":0})");
  std::vector<std::tuple<std::string, size_t, size_t>> counts;
  // Reduces each summary to id and two counts, so one comparison covers both the contents and the
  // order of the built-ins. Other tests rely on that order: index 6 is jupyter-lab, and index 8 is
  // the first user profile.
  for (const Json& s : list) counts.emplace_back(s["id"], s["expected_domain_count"], s["vault_key_count"]);
  EXPECT_EQ(counts, (std::vector<std::tuple<std::string, size_t, size_t>>{{"terminal", 0, 0},
                                                                           {"claude-code", 2, 1},
                                                                           {"vs-code", 5, 0},
                                                                           {"cursor", 5, 0},
                                                                           {"codex-cli", 1, 1},
                                                                           {"continue-dev", 6, 2},
                                                                           {"jupyter-lab", 3, 0},
                                                                           {"browser", 0, 0}}));

  fs::create_directories(user_dir());
  auto signed_text = profile::yaml::write_profile(profile::user::build_manual_profile({"signed-one", "S", "d", "s"}));
  ASSERT_TRUE(signed_text.ok());
  std::string text = signed_text.value();
  // 15 is the length of "signature: null", so exactly the null field is swapped for a mapping. If
  // the writer stopped emitting that text, find would return npos and replace would throw.
  text.replace(text.find("signature: null"), 15, "signature: {algorithm: ed25519, public_key_id: k, signature: s}");
  holvik::testing::write_all(user_dir() / "s.yaml", text);
  list = ok("profile_list");
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[8]["id"], "signed-one");
  // `signed` turns true once the signature field holds a mapping instead of null.
  EXPECT_EQ(list[8]["signed"], true);
}

TEST_F(ProfileCommands, ExportWritesTheProfileOrNamesTheMissingId) {
  Json text = ok("profile_export", {{"profileId", "jupyter-lab"}});
  ASSERT_TRUE(text.is_string());
  auto back = profile::yaml::read_profile(text.get<std::string>());
  ASSERT_TRUE(back.ok()) << back.error();
  auto builtins = profile::load_builtin_profiles();
  ASSERT_TRUE(builtins.ok());
  // Index 6 is jupyter-lab, the seventh built-in in the listing order.
  profile::Profile expected = builtins.value()[6];
  // A profile read from text comes back as UserAuthored, whatever it was before export. The tier
  // is therefore aligned first, so that the comparison covers the remaining fields.
  expected.trust_tier = profile::TrustTier::UserAuthored;
  EXPECT_EQ(back.value(), expected);
  EXPECT_EQ(text.get<std::string>().find("# "), std::string::npos);  // the shipped comments are not reproduced

  // Ids are matched with case, so `Terminal` does not find `terminal`. An empty id is looked up
  // like another and not found, while an absent key is already rejected as an argument error.
  EXPECT_EQ(err("profile_export", {{"profileId", "Terminal"}}), "profile `Terminal` not found");
  EXPECT_EQ(err("profile_export", {{"profileId", ""}}), "profile `` not found");
  EXPECT_EQ(err("profile_export"),
            "invalid args `profileId` for command `profile_export`: command profile_export missing required key profileId");
}

TEST_F(ProfileCommands, ManualEntryIsWrittenPrivatelyAndLoadsAsEntered) {
  Json e = entry("my-tool");
  e["vault_keys"] = {"A_KEY", "B_KEY"};
  e["cli_tool"] = true;
  e["extra_reads"] = {"{home}/.mytool"};
  e["extra_writes"] = {"~/.cache/mytool"};
  e["search_paths"] = {"~/bin"};
  // A key the entry does not know is skipped, not rejected; the summary below is the same as
  // without it.
  e["unknown"] = {{"ignored", true}};
  Json summary = ok("profile_add_manual", {{"entry", e}});
  EXPECT_EQ(summary.dump(),
            R"({"id":"my-tool","name":"My Tool","version":"1.0","description":"mine","signed":false,"expected_domain_count":0,"vault_key_count":2})");

  // The file name is the id plus ".yaml", which is why a free id also needs a free file name.
  fs::path file = user_dir() / "my-tool.yaml";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Loads again from disk, so the checks below see what was stored and not what the command held
  // in memory. With eight built-ins in front, the new profile is at index 8.
  auto all = profile::load_all(tmp.path());
  ASSERT_EQ(all.size(), 9u);
  const profile::Profile& p = all[8];
  EXPECT_EQ(p.trust_tier, profile::TrustTier::UserAuthored);
  EXPECT_EQ(p.discovery.binary_names, std::vector<std::string>{"mytool"});
  EXPECT_EQ(p.discovery.search_paths, std::vector<std::string>{"~/bin"});
  // The entry has no field for the version check or the argument template; these values are the
  // defaults that build_manual_profile fills in.
  EXPECT_EQ(p.discovery.version_check.cmd, (std::vector<std::string>{"{binary}", "--version"}));
  EXPECT_EQ(p.discovery.version_check.expected_pattern, ".*");
  EXPECT_EQ(p.launch.args_template, std::vector<std::string>{"{user_args}"});
  EXPECT_TRUE(p.launch.cli_tool);
  EXPECT_TRUE(p.launch.env.inject_proxy);
  EXPECT_EQ(p.launch.env.inject_from_vault, (std::vector<std::string>{"A_KEY", "B_KEY"}));
  // The extra paths come after the fixed ones and stay as typed: `{home}` and `~` are stored
  // unexpanded.
  EXPECT_EQ(p.fs_policy.reads, (std::vector<std::string>{"{workspace}", "/usr", "/etc/hosts", "/etc/resolv.conf",
                                                          "/etc/ssl/certs", "/etc/machine-id", "{home}/.mytool"}));
  EXPECT_EQ(p.fs_policy.writes, (std::vector<std::string>{"{workspace}", "/tmp", "/var/tmp", "~/.cache/mytool"}));
  EXPECT_TRUE(p.fs_policy.network);
  EXPECT_TRUE(p.network.warn_on_other);
  EXPECT_EQ(p.signature, std::nullopt);
  EXPECT_EQ(p.icon, std::nullopt);

  // The same id again is refused, naming the file, and the file stays as it was.
  const std::string stored = holvik::testing::read_all(file);
  Json again = entry("my-tool");
  again["name"] = "Renamed";
  // The second entry differs in its name, so an overwrite would show up in the stored text
  // compared below.
  EXPECT_EQ(err("profile_add_manual", {{"entry", again}}),
            util::format("profile field `id` failed validation: `my-tool` is taken: the file {} already exists and is "
                         "never replaced; choose another id, or edit or remove that file by hand",
                         file.native()));
  EXPECT_EQ(holvik::testing::read_all(file), stored);
  // Also shows that neither the write nor the refusal left a temporary file behind.
  EXPECT_EQ(holvik::testing::names_in(user_dir()), std::vector<std::string>{"my-tool.yaml"});
}

TEST_F(ProfileCommands, ManualEntryNeverReplacesAFileTheUserWrote) {
  // Whatever stands under "{id}.yaml" (text that does not load, a profile of
  // another id, a link that leads nowhere) is the user's and stays.
  fs::create_directories(user_dir());
  // This text cannot be parsed, so no profile holds the id `broken`. The refusal has to come from
  // the file's existence, not from a search through loaded ids.
  holvik::testing::write_all(user_dir() / "broken.yaml", "id: [unclosed\n");
  holvik::testing::write_all(user_dir() / "other.yaml",
                             profile::yaml::write_profile(profile::user::build_manual_profile({"z-tool", "Z", "", "z"})).value());
  // fs::exists follows links and would report this one as absent. The command must notice the link
  // itself, or it would take the name for free.
  fs::create_symlink(tmp.path() / "nowhere", user_dir() / "dangling.yaml");
  for (const char* id : {"broken", "other", "dangling"}) {
    fs::path file = user_dir() / (std::string(id) + ".yaml");
    // For the link the target is compared, since reading through it would fail. Its target and the
    // other files' text must be the same after the refusal.
    const std::string before = fs::is_symlink(file) ? fs::read_symlink(file).native() : holvik::testing::read_all(file);
    EXPECT_EQ(err("profile_add_manual", {{"entry", entry(id)}}),
              util::format("profile field `id` failed validation: `{}` is taken: the file {} already exists and is "
                           "never replaced; choose another id, or edit or remove that file by hand",
                           id, file.native()))
        << id;
    EXPECT_EQ(fs::is_symlink(file) ? fs::read_symlink(file).native() : holvik::testing::read_all(file), before) << id;
  }
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
  EXPECT_EQ(holvik::testing::names_in(user_dir()),
            (std::vector<std::string>{"broken.yaml", "dangling.yaml", "other.yaml"}));
}

TEST_F(ProfileCommands, ManualEntryThatWouldNeverLoadIsRefusedAndNothingWritten) {
  // An earlier file already holds "b-tool"; a later one holding "c-tool" is
  // outranked by the new c-tool.yaml.
  fs::create_directories(user_dir());
  // "a.yaml" sorts before "b-tool.yaml", and the earlier file wins an id. A new b-tool.yaml would
  // be written but never load, so the entry is refused.
  holvik::testing::write_all(user_dir() / "a.yaml",
                             profile::yaml::write_profile(profile::user::build_manual_profile({"b-tool", "B", "", "b"})).value());
  // "z.yaml" sorts after "c-tool.yaml", so here the new file would win; this id is allowed at the
  // end of the test.
  holvik::testing::write_all(user_dir() / "z.yaml",
                             profile::yaml::write_profile(profile::user::build_manual_profile({"c-tool", "C", "", "c"})).value());
  // Takes the entry by value and returns the changed copy, which lets a table row spoil one field
  // in place.
  auto with = [](Json e, const char* key, Json v) {
    e[key] = std::move(v);
    return e;
  };
  // One row per reason for refusal. The strings with a NUL give their length explicitly, because a
  // plain literal would end at the NUL. The message for `extra_reads` names `reads`, the field of
  // the finished profile, since that check happens while the YAML is written.
  struct Row {
    const char* name;
    Json entry;
    std::string error;
  } rows[] = {
      {"capital", entry("My-Tool"),
       "profile field `id` failed validation: `My-Tool` must be lowercase ASCII with `-` separators"},
      {"blank", entry("my tool"),
       "profile field `id` failed validation: `my tool` must be lowercase ASCII with `-` separators"},
      {"empty id", entry(""), "profile field `id` failed validation: empty"},
      {"blank name", with(entry("x"), "name", " \t"), "profile field `name` failed validation: empty"},
      {"relative read", with(entry("x"), "extra_reads", {"/ok", "rel/path"}),
       "profile field `fs_policy` failed validation: path `rel/path` must be absolute, a template (`{workspace}` "
       "etc.), or start with `~`"},
      {"climbing write", with(entry("x"), "extra_writes", {"{workspace}/../.ssh"}),
       "profile field `fs_policy` failed validation: path `{workspace}/../.ssh` must not contain `.` or `..` "
       "components"},
      {"built-in id", entry("vs-code"), "profile field `id` failed validation: `vs-code` is taken by a built-in profile"},
      {"earlier user file", entry("b-tool"),
       "profile field `id` failed validation: `b-tool` is taken by the user profile a.yaml"},
      {"NUL in a text", with(entry("x"), "description", std::string("a\0b", 3)),
       "YAML parse error: a text of `description` holds a NUL character"},
      {"NUL in a path", with(entry("x"), "extra_reads", {std::string("/a\0/b", 5)}),
       "YAML parse error: a text of `reads` holds a NUL character"},
  };
  for (const auto& row : rows) EXPECT_EQ(err("profile_add_manual", {{"entry", row.entry}}), row.error) << row.name;
  // Checked once after the whole table: had a row written its file, the directory would hold more
  // than the two planted ones.
  EXPECT_EQ(holvik::testing::names_in(user_dir()), (std::vector<std::string>{"a.yaml", "z.yaml"}));

  // Allowed: an id only a later file holds (the new file sorts first).
  ok("profile_add_manual", {{"entry", entry("c-tool")}});
  // Eight built-ins, b-tool from a.yaml and c-tool from the new file make ten. The c-tool in
  // z.yaml is dropped as a duplicate.
  auto all = profile::load_all(tmp.path());
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[9].id, "c-tool");
  // The name tells the two c-tool profiles apart: "My Tool" comes from the new entry, "C" would
  // come from z.yaml.
  EXPECT_EQ(all[9].name, "My Tool");
}

TEST_F(ProfileCommands, ManualEntryBeyondTheLoadedFilesIsRefused) {
  fs::create_directories(user_dir());
  // Starting at 10000 keeps the numbers at five digits, a10000 to a11023 for the limit of 1024, so
  // the names sort in numeric order. The contents do not parse, which shows that files count
  // towards the limit even when they yield no profile.
  for (size_t i = 0; i < profile::user::kMaxUserProfiles; ++i)
    holvik::testing::write_all(user_dir() / util::format("a{}.yaml", 10000 + i), "not loaded as a profile");
  EXPECT_EQ(err("profile_add_manual", {{"entry", entry("b")}}),
            "profile field `id` failed validation: `b` would sort after the first 1024 user profiles, which are all "
            "that load");
  // '.' sorts before '1', so "a.yaml" comes ahead of "a10000.yaml" and falls within the limit,
  // though the directory then holds one file more than is loaded.
  ok("profile_add_manual", {{"entry", entry("a")}});  // "a.yaml" sorts first
  // The filler files yield no profile, so the new one directly follows the built-ins and is last.
  EXPECT_EQ(profile::load_all(tmp.path()).back().id, "a");
}

TEST_F(ProfileCommands, ManualEntryArgumentErrors) {
  const std::string prefix = "invalid args `entry` for command `profile_add_manual`: ";
  Json no_binary = entry("x");
  no_binary.erase("binary_name");
  // With both fields gone the error names `name`, which fixes the order in which missing fields
  // are reported.
  Json no_name_or_binary = no_binary;
  no_name_or_binary.erase("name");
  // The row with `id` 5 lacks the other fields too, yet reports the wrong type: present values are
  // checked before missing fields. A list is checked down to its elements, so the null after "a"
  // is refused.
  struct Row {
    Json args;
    std::string error;
  } rows[] = {
      {Json::object(), prefix + "command profile_add_manual missing required key entry"},
      {{{"entry", "x"}}, prefix + "invalid type: string \"x\", expected a map"},
      {{{"entry", no_binary}}, prefix + "missing field `binary_name`"},
      {{{"entry", no_name_or_binary}}, prefix + "missing field `name`"},
      {{{"entry", Json{{"id", 5}}}}, prefix + "invalid type: integer `5`, expected a string"},
      {{{"entry", [&] { Json e = entry("x"); e["cli_tool"] = "yes"; return e; }()}},
       prefix + "invalid type: string \"yes\", expected a boolean"},
      {{{"entry", [&] { Json e = entry("x"); e["vault_keys"] = "K"; return e; }()}},
       prefix + "invalid type: string \"K\", expected a sequence"},
      {{{"entry", [&] { Json e = entry("x"); e["search_paths"] = {"a", nullptr}; return e; }()}},
       prefix + "invalid type: null, expected a string"},
  };
  for (const auto& row : rows) EXPECT_EQ(err("profile_add_manual", row.args), row.error) << row.args.dump();
  // Should a parser ever keep both members of a duplicated key, the second
  // is refused rather than silently chosen.
  Json twice = entry("x");
  // The object type rests on a vector of pairs. Going through that vector lets emplace_back append
  // a second `id`, which the object's own insertion would not add because the key is already
  // present.
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(twice.get_ref<Json::object_t&>());
  members.emplace_back("id", "y");
  EXPECT_EQ(err("profile_add_manual", {{"entry", twice}}), prefix + "duplicate field `id`");
  // Arguments are checked before the directory is created, so none of these calls leaves a trace
  // on disk.
  EXPECT_FALSE(fs::exists(user_dir()));
}

TEST_F(ProfileCommands, ManualEntryReportsWhereItCouldNotWrite) {
  // A plain file takes the directory's place, so creating the directory fails and the system's
  // reason ends the message.
  holvik::testing::write_all(user_dir(), "a file where the directory belongs");
  EXPECT_EQ(err("profile_add_manual", {{"entry", entry("x")}}),
            util::format("IO error creating {}: Not a directory", user_dir().string()));
  // The plain file has to go first, or the directories below could not be created.
  fs::remove(user_dir());
  // A directory under the file's name is no place to write, and not replaced.
  fs::create_directories(user_dir() / "x.yaml" / "inside");
  std::string text = err("profile_add_manual", {{"entry", entry("x")}});
  // rfind with position 0 can match only at the start, so this tests for a prefix; the advice at
  // the end of the message is not compared.
  EXPECT_EQ(text.rfind(util::format("profile field `id` failed validation: `x` is taken: the file {}/x.yaml already "
                                    "exists",
                                    user_dir().string()),
                       0),
            0u)
      << text;
  // The nested directory shows that x.yaml was neither removed nor replaced.
  EXPECT_TRUE(fs::exists(user_dir() / "x.yaml" / "inside"));
}

TEST_F(ProfileCommands, ImportIsRefusedNamingTheUserDirectory) {
  std::string expected = util::format(
      "profile import is disabled in v0.0.3 — hand-edit a file in `{}/user-profiles` to add a custom profile. The "
      "trust-tier flow for imported profiles ships in v0.0.4.",
      tmp.path().string());
  // A valid profile and broken YAML get the same answer, so the refusal does not depend on the
  // text. The `yaml` argument is still required, as the last check shows.
  EXPECT_EQ(err("profile_import_yaml", {{"yaml", std::string(profile::BUILTIN_PROFILES[0].yaml)}}), expected);
  EXPECT_EQ(err("profile_import_yaml", {{"yaml", "not yaml: ["}}), expected);
  EXPECT_FALSE(fs::exists(user_dir()));
  EXPECT_EQ(err("profile_import_yaml"),
            "invalid args `yaml` for command `profile_import_yaml`: command profile_import_yaml missing required key yaml");
}

TEST_F(ProfileCommands, InspectGivesThePermissionDigest) {
  profile::Profile p = profile::user::build_manual_profile({"risky", "Risky", "d", "r"});
  // Two of the four reads draw a warning. `/x/.aws/dev/` shows that the match does not need the
  // home directory in front, and that a trailing slash does no harm.
  p.fs_policy.reads = {"{workspace}", "{home}/.ssh/config", "/x/.aws/dev/", "/plain"};
  // `{home}/.ssh/config` is in both lists and is reported twice, once as read and once as write;
  // the read warnings come first.
  p.fs_policy.writes = {"/var/run/docker.sock", "{home}/.ssh/config"};
  // Given out of order on purpose: the digest lists the keys sorted, HISTFILE before HISTFILESIZE
  // before HISTSIZE, and leaves out their values.
  p.launch.env.extra = {{"PS1", "x"}, {"HISTSIZE", "1"}, {"HISTFILE", "y"}, {"HISTFILESIZE", "2"}};
  p.launch.env.inject_proxy = false;
  p.signature = profile::Signature{"ed25519", "k", "s"};
  Json digest = ok("profile_inspect_yaml", {{"yaml", profile::yaml::write_profile(p).value()}});
  // The raw strings need the `j` delimiter because the expected text contains `)"`, as in
  // `(read)"`, which would end a plain raw string.
  EXPECT_EQ(digest.dump(),
            R"j({"id":"risky","name":"Risky","version":"1.0","description":"d","signed":true,"network":true,)j"
            R"j("expected_domains":[],"fs_reads":["{workspace}","{home}/.ssh/config","/x/.aws/dev/","/plain"],)j"
            R"j("fs_writes":["/var/run/docker.sock","{home}/.ssh/config"],"vault_keys_requested":[],"inject_proxy":false,)j"
            R"j("extra_env_keys":["HISTFILE","HISTFILESIZE","HISTSIZE","PS1"],"risky_path_warnings":[)j"
            R"j("{home}/.ssh/config → SSH keys (read)","/x/.aws/dev/ → AWS credentials (read)",)j"
            R"j("/var/run/docker.sock → system runtime sockets (write)","{home}/.ssh/config → SSH keys (write)"],)j"
            R"j("cli_tool":false})j");

  // The shipped terminal text, comments and all.
  digest = ok("profile_inspect_yaml", {{"yaml", std::string(profile::BUILTIN_PROFILES[0].yaml)}});
  EXPECT_EQ(digest["extra_env_keys"], (Json{"HISTFILE", "HISTFILESIZE", "HISTSIZE", "PS1"}));
  // Without warnings the digest still holds an empty array, not null or a missing key.
  EXPECT_EQ(digest["risky_path_warnings"], Json::array());

  EXPECT_EQ(err("profile_inspect_yaml", {{"yaml", "schema_version: 1\n"}}),
            "YAML parse error: missing field `id` at line 1 column 1");
  EXPECT_EQ(err("profile_inspect_yaml", {{"yaml", ""}}), "YAML parse error: the text holds no document");
  // The writer accepts this path; it is the inspection that validates the text it reads and
  // refuses the `..` component.
  p.fs_policy.reads = {"{home}/../etc"};
  EXPECT_EQ(err("profile_inspect_yaml", {{"yaml", profile::yaml::write_profile(p).value()}}),
            "profile field `fs_policy` failed validation: path `{home}/../etc` must not contain `.` or `..` components");
}

// Builds its own handle and never calls manage, which the fixture's SetUp would have done.
TEST(ProfileCommandsState, CommandsNeedTheApplicationState) {
  auto host = std::make_shared<holvik::testing::RecordingHost>();
  shell::AppHandle app{host};
  auto responder = std::make_shared<holvik::testing::RecordingResponder>();
  Invocation inv{"profile_list", Json::object(), false, app, responder};
  // invoke_handler returns true even though the command fails; the rejection itself arrives
  // through the responder.
  ASSERT_TRUE(invoke_handler(inv));
  EXPECT_FALSE(responder->ok());
  EXPECT_EQ(responder->value(),
            "state not managed for field `appState` on command `profile_list`. You must call `.manage()` before using "
            "this command");
  // The digest needs no state at all.
  responder = std::make_shared<holvik::testing::RecordingResponder>();
  Invocation inspect{"profile_inspect_yaml", {{"yaml", std::string(profile::BUILTIN_PROFILES[1].yaml)}}, false, app,
                     responder};
  ASSERT_TRUE(invoke_handler(inspect));
  EXPECT_TRUE(responder->ok()) << responder->value().dump();
  EXPECT_EQ(responder->value()["id"], "claude-code");
}

}  // namespace
}  // namespace holvik::commands
