// The environment and audit commands through the dispatcher, against a real
// store, application state and ledger in a temporary directory; and the
// start-up hook that registers them.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "audit/audit_ledger.hpp"
#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "commands/environment_commands.hpp"
#include "environment/folder_overlaps.hpp"
#include "environment/store.hpp"
#include "frameworks/defaults.hpp"
#include "sandbox/filtered_net_preflight.hpp"
#include "state/app_state.hpp"
#include "support/command_calls.hpp"
#include "support/recording_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/format.hpp"

namespace holvik::commands {
namespace {

using holvik::testing::ScopedEnv;

namespace fs = std::filesystem;
using environment::EnvironmentStore;

// The fixture shares the state, store and ledger with the application handle. Tests can therefore
// look behind a command's answer, or change the store and ledger directly and see the commands
// report it.
struct EnvironmentCommands : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<testing::RecordingHost> host = std::make_shared<testing::RecordingHost>();
  shell::AppHandle app{host};
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<EnvironmentStore> store;
  std::shared_ptr<audit::AuditLedger> ledger = std::make_shared<audit::AuditLedger>();

  // The application state and the store are loaded from the same empty directory. All three
  // objects must be registered before a call, since commands look them up on the handle. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    auto loaded = state::AppState::load_from(tmp.path());
    ASSERT_TRUE(loaded.ok());
    state = std::make_shared<state::AppState>(std::move(loaded).value());
    auto projects = EnvironmentStore::load_from(tmp.path());
    ASSERT_TRUE(projects.ok());
    store = std::make_shared<EnvironmentStore>(std::move(projects).value());
    app.manage(state);
    app.manage(store);
    app.manage(ledger);
  }

  // The answer as the page receives it: (ok, value).
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return holvik::testing::call_command(app, name, std::move(args));
  }
  Json ok(const std::string& name, Json args = Json::object()) { return holvik::testing::command_ok(app, name, std::move(args)); }
  std::string err(const std::string& name, Json args = Json::object()) {
    return holvik::testing::command_err(app, name, std::move(args));
  }
  // Makes a valid environment with the single folder /w and returns its id. The tool list is empty
  // but present, because the command refuses a call without that key.
  std::string create(const std::string& name = "env") {
    return ok("environment_create", {{"name", name}, {"folders", {"/w"}}, {"toolProfileIds", Json::array()}})["id"];
  }
  // Returns the raw text of the store's file. Comparing it before and after a refused call shows
  // that nothing was rewritten, not merely that the parsed content is equal.
  std::string file() { return testing::read_all(tmp / "environments.json"); }
};

TEST_F(EnvironmentCommands, CreateAnswersTheStoredRecord) {
  // The name keeps its spaces, both spellings of the folder are kept, and a tool id that no
  // profile has is accepted: create stores these three as given.
  Json e = ok("environment_create",
              {{"name", " Site "}, {"folders", {"/a/", "/a"}}, {"toolProfileIds", {"claude", "nobody-has-this"}}});
  ASSERT_TRUE(e.is_object());
  // The keys are collected in iteration order, so the test fixes their order as well as their
  // presence.
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "folders", "disabled_folders", "readonly_folders",
                                            "blocked_hosts", "vault_keys", "frameworks", "tool_profile_ids",
                                            "write_mode", "active_write_mode", "state", "paused_tool_profile_ids",
                                            "created_at", "last_used_at", "resource_limits", "network_isolation",
                                            "frozen"}));
  EXPECT_EQ(e["name"], " Site ");
  EXPECT_EQ(e["folders"], Json({"/a/", "/a"}));
  EXPECT_EQ(e["tool_profile_ids"], Json({"claude", "nobody-has-this"}));
  // The host's detected defaults, without ungranted devices.
  EXPECT_EQ(e["frameworks"], Json(allowed_default_frameworks(frameworks::default_framework_ids(), {})));
  EXPECT_EQ(e["state"], "secured");
  EXPECT_EQ(e["write_mode"], "direct");
  EXPECT_EQ(e["vault_keys"], nullptr);
  EXPECT_EQ(e["resource_limits"], Json::parse(R"({"cpu_percent":null,"memory_mb":null,"max_tasks":null})"));
  // The same record is reached in three ways: the command's answer, the store's own copy and the
  // listing. All must agree, so the answer cannot hold values that were not stored.
  auto stored = store->get(util::parse_uuid(e["id"].get<std::string>()).value());
  ASSERT_TRUE(stored);
  EXPECT_EQ(environment::json_of(*stored), e);
  EXPECT_EQ(ok("environment_list"), Json::array({e}));
}

// On create, a word other than the exact overlay falls back to direct instead of failing; a change
// of case or a leading space is enough. The set_write_mode command is stricter and refuses unknown
// words.
TEST_F(EnvironmentCommands, CreateWriteModeIsOverlayOnlyForTheExactWord) {
  struct Row {
    Json write_mode;  // discarded when "absent"
    const char* mode;
  } rows[] = {{"overlay", "overlay"}, {"Overlay", "direct"}, {"direct", "direct"},
              {nullptr, "direct"},    {"absent", "direct"},  {" overlay", "direct"}};
  for (const auto& row : rows) {
    Json args = {{"name", "n"}, {"folders", {"/w"}}, {"toolProfileIds", Json::array()}};
    // The row marked absent leaves the key out, which is a different case from sending null.
    if (row.write_mode != "absent") args["writeMode"] = row.write_mode;
    EXPECT_EQ(ok("environment_create", args)["write_mode"], row.mode) << row.write_mode.dump();
  }
  // The fallback covers unknown words only. A value of the wrong type is still an error.
  EXPECT_EQ(err("environment_create", {{"name", "n"}, {"folders", {"/w"}}, {"toolProfileIds", Json::array()}, {"writeMode", 1}}),
            "invalid args `writeMode` for command `environment_create`: invalid type: integer `1`, expected a string");
}

// The calls fail for different reasons: an empty folder list, a missing key and a list element of
// the wrong type. None may leave a record behind.
TEST_F(EnvironmentCommands, CreateFailuresStoreNothing) {
  EXPECT_EQ(err("environment_create", {{"name", "n"}, {"folders", Json::array()}, {"toolProfileIds", Json::array()}}),
            "project must have at least one folder");
  EXPECT_EQ(err("environment_create", {{"name", "n"}, {"folders", {"/w"}}}),
            "invalid args `toolProfileIds` for command `environment_create`: command environment_create missing "
            "required key toolProfileIds");
  EXPECT_EQ(err("environment_create", {{"name", "n"}, {"folders", {"/w", 3}}, {"toolProfileIds", Json::array()}}),
            "invalid args `folders` for command `environment_create`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(ok("environment_list"), Json::array());
  // Loading an empty directory writes no file, so the file's absence shows that no failed create
  // got as far as saving.
  EXPECT_FALSE(fs::exists(tmp / "environments.json"));
}

TEST_F(EnvironmentCommands, RelativeFoldersAndFoldersWithANulAreRefused) {
  // The length is given because construction from a plain literal would stop at the NUL and leave
  // /w, a valid path. The seven bytes are /w, the NUL and /etc.
  const std::string nul("/w\0/etc", 7);
  struct Row {
    std::string folder, error;
  } rows[] = {
      {"w", "folder path must be absolute: w"},
      {"", "folder path must be absolute: "},
      {"./w", "folder path must be absolute: ./w"},
      {nul, "folder path contains a NUL byte: /w\\0/etc"},
  };
  // The good folder /ok comes first, so one bad entry must refuse the whole call and not just be
  // dropped from the list.
  for (const auto& row : rows)
    EXPECT_EQ(err("environment_create", {{"name", "n"}, {"folders", {"/ok", row.folder}}, {"toolProfileIds", Json::array()}}),
              row.error);
  EXPECT_EQ(ok("environment_list"), Json::array());
  EXPECT_FALSE(fs::exists(tmp / "environments.json"));

  // The same rows are tried against an existing environment, because adding a folder must apply
  // the same checks as create. This time the file exists, so its text is compared.
  std::string id = create();
  const std::string before = file();
  for (const auto& row : rows)
    EXPECT_EQ(err("environment_add_folder", {{"environmentId", id}, {"folder", row.folder}}), row.error);
  EXPECT_EQ(file(), before);
}

// A folder is bound read-write: one that holds the home, its configuration,
// login files or a host socket would let a tool plant what the host runs.
TEST_F(EnvironmentCommands, HomeLikeFoldersAreRefusedAtCreateAndAdd) {
  const fs::path home = tmp / "home";
  fs::create_directories(home / ".config/autostart");
  // HOME points into the temporary directory, so the refused places are worked out from it and the
  // real home plays no part.
  ScopedEnv env("HOME", home.c_str());
  const std::string h = home.string();
  // The list mixes places below the home with system ones. The folder .local/bin was never
  // created, so the refusal cannot depend on the folder being there.
  for (const std::string& folder : std::vector<std::string>{h, h + "/.config", h + "/.config/autostart", h + "/.local/bin", "/etc",
                                     "/run/user/1000/gnupg", std::string("/")}) {
    SCOPED_TRACE(folder);
    std::string e = err("environment_create", {{"name", "n"}, {"folders", {"/w", folder}}, {"toolProfileIds", Json::array()}});
    // Only the start of the message is compared, since the reason after the colon differs from
    // folder to folder.
    EXPECT_TRUE(e.starts_with(folder + " cannot be a folder of an environment: ")) << e;
  }
  EXPECT_EQ(ok("environment_list"), Json::array());
  std::string id = create();
  // The text does not equal the home path, but the .. leads back to it. The check must therefore
  // work on the resolved path, while the message quotes the folder as it was given.
  std::string e = err("environment_add_folder", {{"environmentId", id}, {"folder", h + "/proj/.."}});
  EXPECT_EQ(e, h + "/proj/.. cannot be a folder of an environment: it holds the home folder");
  // An ordinary folder inside the home is accepted, so the rule does not cover everything below
  // it.
  EXPECT_EQ(ok("environment_add_folder", {{"environmentId", id}, {"folder", h + "/proj"}})["folders"],
            Json({"/w", h + "/proj"}));
}

// The steps build on one another: each edits the record left by the one before, so their order
// matters.
TEST_F(EnvironmentCommands, EditingCommandsAnswerTheChangedRecord) {
  std::string id = create();
  // Adds the id to a step's arguments. The object is taken by value, so each call gets its own.
  auto with = [&](Json args) {
    args["environmentId"] = id;
    return args;
  };
  EXPECT_EQ(ok("environment_rename", with({{"name", "  renamed  "}}))["name"], "  renamed  ");
  // The folder keeps the trailing slash it was given. The later steps name it as /x and /x//, so
  // they work only if folders are matched without regard to trailing slashes.
  EXPECT_EQ(ok("environment_add_folder", with({{"folder", "/x/"}}))["folders"], Json({"/w", "/x/"}));
  EXPECT_EQ(ok("environment_set_folder_enabled", with({{"folder", "/x"}, {"enabled", false}}))["disabled_folders"],
            Json({"/x"}));
  EXPECT_EQ(ok("environment_set_folder_readonly", with({{"folder", "/w"}, {"readonly", true}}))["readonly_folders"],
            Json({"/w"}));
  // Removing the folder must also drop its entry from disabled_folders; otherwise adding it again
  // later would find it already disabled.
  Json removed = ok("environment_remove_folder", with({{"folder", "/x//"}}));
  EXPECT_EQ(removed["folders"], Json({"/w"}));
  EXPECT_EQ(removed["disabled_folders"], Json::array());
  // Profile ids are not looked up, so an unknown one can be added and removed like any other.
  EXPECT_EQ(ok("environment_add_tool", with({{"profileId", "no-such-profile"}}))["tool_profile_ids"],
            Json({"no-such-profile"}));
  EXPECT_EQ(ok("environment_remove_tool", with({{"profileId", "no-such-profile"}}))["tool_profile_ids"],
            Json::array());
  // Device and unknown ids are accepted here; only create filters.
  EXPECT_EQ(ok("environment_set_frameworks", with({{"ids", {" gpu-nvidia", "unknown", "gpu-nvidia", ""}}}))["frameworks"],
            Json({"gpu-nvidia", "unknown"}));
  // Hosts are normalized before they are compared. The pattern *.Ads.com becomes .ads.com, the
  // entry with a space is dropped, ads.com:80 loses its port, and the last entry repeats the
  // first, so two remain.
  EXPECT_EQ(ok("environment_set_blocked_hosts", with({{"hosts", {"*.Ads.com", "bad host", "ads.com:80", ".ads.com"}}}))
                ["blocked_hosts"],
            Json({".ads.com", "ads.com"}));
  EXPECT_EQ(ok("environment_set_write_mode", with({{"mode", "overlay"}}))["write_mode"], "overlay");
  EXPECT_EQ(ok("environment_set_write_mode", with({{"mode", "direct"}}))["write_mode"], "direct");
  EXPECT_EQ(ok("environment_set_network_isolation", with({{"isolation", "strict"}}))["network_isolation"], "strict");
  EXPECT_EQ(ok("environment_set_network_isolation", with({{"isolation", "shared"}}))["network_isolation"], "shared");

  // The copy gets an id of its own. Its name is the old one plus a space and (copy), so the two
  // trailing spaces of the name make three before the bracket.
  Json dup = ok("environment_duplicate", with({}));
  EXPECT_NE(dup["id"], id);
  EXPECT_EQ(dup["name"], "  renamed   (copy)");
  EXPECT_EQ(ok("environment_list").size(), 2u);
  // Every answer is what was stored and written.
  auto on_disk = environment::parse_environments_file(file());
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->size(), 2u);
}

// Null means every key is allowed and an empty list means none, so the two must never be folded
// into one another.
TEST_F(EnvironmentCommands, VaultKeysNullOrAbsentAllowAllAndAnEmptyListAllowsNone) {
  std::string id = create();
  EXPECT_EQ(ok("environment_set_vault_keys", {{"environmentId", id}, {"keys", Json::array()}})["vault_keys"],
            Json::array());
  EXPECT_EQ(ok("environment_set_vault_keys", {{"environmentId", id}, {"keys", nullptr}})["vault_keys"], nullptr);
  // Names are trimmed, and blanks and repeats dropped, but the list is not sorted: B stays ahead
  // of A.
  EXPECT_EQ(ok("environment_set_vault_keys", {{"environmentId", id}, {"keys", {" B", "A", "B", " "}}})["vault_keys"],
            Json({"B", "A"}));
  // A list was set just before, so a missing key must reset it to null. Leaving the key out does
  // not mean leaving the setting alone.
  EXPECT_EQ(ok("environment_set_vault_keys", {{"environmentId", id}})["vault_keys"], nullptr);
}

// The rows share one environment, and each call replaces all three limits. The empty row therefore
// also shows that omitted limits are cleared: the row before it had set two of them to the largest
// u32 and u64 values.
TEST_F(EnvironmentCommands, ResourceLimitsZeroAndNullMeanNone) {
  std::string id = create();
  struct Row {
    Json args;
    const char* limits;
  } rows[] = {
      {{{"cpuPercent", 0}, {"memoryMb", nullptr}, {"maxTasks", 64}}, R"({"cpu_percent":null,"memory_mb":null,"max_tasks":64})"},
      {{{"cpuPercent", 4294967295u}, {"memoryMb", 18446744073709551615ull}},
       R"({"cpu_percent":4294967295,"memory_mb":18446744073709551615,"max_tasks":null})"},
      {Json::object(), R"({"cpu_percent":null,"memory_mb":null,"max_tasks":null})"},
      {{{"memoryMb", 0}, {"maxTasks", 0}, {"cpuPercent", 1}}, R"({"cpu_percent":1,"memory_mb":null,"max_tasks":null})"},
  };
  // The row is copied because the environment's id is added to its arguments.
  for (auto row : rows) {
    row.args["environmentId"] = id;
    EXPECT_EQ(ok("environment_set_resource_limits", row.args)["resource_limits"].dump(), row.limits) << row.args.dump();
  }
  std::string before = file();
  // One above the u32 maximum, a negative number, a fraction and a numeric string. Each must be
  // refused as it stands, not wrapped, rounded or converted.
  for (Json bad : {Json(4294967296ull), Json(-1), Json(12.5), Json("1")}) {
    std::string text = err("environment_set_resource_limits", {{"environmentId", id}, {"cpuPercent", bad}});
    EXPECT_EQ(text.rfind("invalid args `cpuPercent` for command `environment_set_resource_limits`: ", 0), 0u) << text;
  }
  EXPECT_EQ(err("environment_set_resource_limits", {{"environmentId", id}, {"memoryMb", -5}}),
            "invalid args `memoryMb` for command `environment_set_resource_limits`: invalid value: integer `-5`, "
            "expected u64");
  // A refused limit must not touch the file, which still holds the result of the last accepted
  // row.
  EXPECT_EQ(file(), before);
}

// Fixes the order of the checks through their messages: arguments are read first, then the id is
// parsed, then the word is matched. Unlike create, these commands have no fallback for an unknown
// word.
TEST_F(EnvironmentCommands, WordsAreExactAndTheIdIsParsedFirst) {
  std::string id = create();
  EXPECT_EQ(err("environment_set_write_mode", {{"environmentId", id}, {"mode", "mirror"}}), "unknown write mode `mirror`");
  EXPECT_EQ(err("environment_set_write_mode", {{"environmentId", id}, {"mode", "Overlay"}}),
            "unknown write mode `Overlay`");
  EXPECT_EQ(err("environment_set_network_isolation", {{"environmentId", id}, {"isolation", "Filtered"}}),
            "unknown network isolation policy: Filtered");
  EXPECT_EQ(err("environment_set_network_isolation", {{"environmentId", id}, {"isolation", ""}}),
            "unknown network isolation policy: ");
  // A malformed id fails before the word is looked at.
  std::string bad = err("environment_set_write_mode", {{"environmentId", "xyz"}, {"mode", "mirror"}});
  EXPECT_EQ(bad.rfind("bad uuid: ", 0), 0u) << bad;
  // The accepted lengths belong to the four spellings: 32 digits, 36 with hyphens, 38 with braces
  // added and 45 with the nine characters of urn:uuid: in front.
  EXPECT_EQ(bad, "bad uuid: invalid length: expected length 32, 36, 38 or 45, found 3");
  // The wrong closing bracket keeps the length at 38, so the length test passes and the braces
  // themselves have to be checked.
  bad = err("environment_set_network_isolation", {{"environmentId", "{" + id + "]"}, {"isolation", "bogus"}});
  EXPECT_EQ(bad.rfind("bad uuid: ", 0), 0u) << bad;
  // But arguments are all read before the id is parsed.
  EXPECT_EQ(err("environment_set_write_mode", {{"environmentId", "xyz"}}),
            "invalid args `mode` for command `environment_set_write_mode`: command environment_set_write_mode missing "
            "required key mode");
  // After all the refused calls both settings still hold the values they were created with.
  EXPECT_EQ(ok("environment_list")[0]["write_mode"], "direct");
  EXPECT_EQ(ok("environment_list")[0]["network_isolation"], "shared");
}

TEST_F(EnvironmentCommands, IdsInEveryAcceptedSpellingNameTheSameEnvironment) {
  std::string id = create();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple = id;
  // Without its four hyphens the id is the 32-digit spelling.
  std::erase(simple, '-');
  for (const std::string& spelling : {upper, simple, "{" + id + "}", "urn:uuid:" + id}) {
    // The spelling doubles as the new name, so each pass changes the record visibly and proves
    // that this very call reached it.
    Json e = ok("environment_rename", {{"environmentId", spelling}, {"name", spelling}});
    EXPECT_EQ(e["id"], id);
    EXPECT_EQ(e["name"], spelling);
  }
  // Hex digits may be in either case, but the URN prefix must be in lower case.
  std::string text = err("environment_rename", {{"environmentId", "URN:UUID:" + id}, {"name", "x"}});
  EXPECT_EQ(text.rfind("bad uuid: ", 0), 0u) << text;
}

// Sends every row three times: with a well-formed id that no environment has, without an id, and
// with a null id. The three messages must differ only by the command's name. A new command that
// takes an environmentId belongs in this table.
TEST_F(EnvironmentCommands, UnknownIdsAndMissingArguments) {
  // The store must not be empty, or a command that edited whichever environment it found would go
  // unnoticed.
  create();
  const std::string unknown = "00000000-0000-4000-8000-000000000001";
  const std::string not_found = "project `00000000-0000-4000-8000-000000000001` not found";
  struct Row {
    const char* command;
    Json args;
  } rows[] = {
      {"environment_rename", {{"name", "x"}}},
      {"environment_duplicate", Json::object()},
      {"environment_add_folder", {{"folder", "/f"}}},
      {"environment_remove_folder", {{"folder", "/f"}}},
      {"environment_set_folder_enabled", {{"folder", "/f"}, {"enabled", true}}},
      {"environment_set_folder_readonly", {{"folder", "/f"}, {"readonly", true}}},
      {"environment_add_tool", {{"profileId", "p"}}},
      {"environment_remove_tool", {{"profileId", "p"}}},
      {"environment_set_frameworks", {{"ids", Json::array()}}},
      {"environment_set_vault_keys", Json::object()},
      {"environment_set_blocked_hosts", {{"hosts", Json::array()}}},
      {"environment_set_write_mode", {{"mode", "direct"}}},
      {"environment_set_network_isolation", {{"isolation", "strict"}}},
      {"environment_set_resource_limits", Json::object()},
  };
  std::string before = file();
  for (const auto& row : rows) {
    // Works on a copy so that row.args stays without an id for the second call.
    Json args = row.args;
    args["environmentId"] = unknown;
    EXPECT_EQ(err(row.command, args), not_found) << row.command;
    EXPECT_EQ(err(row.command, row.args),
              util::format("invalid args `environmentId` for command `{}`: command {} missing required key environmentId",
                           row.command, row.command));
    args["environmentId"] = nullptr;
    EXPECT_EQ(err(row.command, args),
              util::format("invalid args `environmentId` for command `{}`: invalid type: null, expected a string",
                           row.command));
  }
  // One comparison after the loop covers all the calls, since any write would have changed the
  // text.
  EXPECT_EQ(file(), before);
  // Names match exactly: the dispatcher leaves this one to the shell.
  Invocation inv{"Environment_list", Json::object(), false, app, std::make_shared<testing::RecordingResponder>()};
  EXPECT_FALSE(invoke_handler(inv));
}

TEST_F(EnvironmentCommands, FilteredIsolationAsksThePreflightFirst) {
  std::string id = create();
  // An empty directory as the whole PATH hides the host's programs, so the outcome does not depend
  // on what is installed there.
  testing::TempDir empty_path;
  ScopedEnv path("PATH", empty_path.path().string());
  std::string text = err("environment_set_network_isolation", {{"environmentId", id}, {"isolation", "filtered"}});
  // bubblewrap comes from PATH alone; the namespace and firewall programs are
  // also looked for in the system directories.
  EXPECT_EQ(text.rfind("Filtered network isolation requires bubblewrap", 0), 0u) << text;
  // The message also has to tell the user what to do about the missing tools.
  EXPECT_NE(text.find(". Install the missing host tools"), std::string::npos) << text;
  // The refusal must come before the store is changed, so the environment keeps its former policy.
  EXPECT_EQ(ok("environment_list")[0]["network_isolation"], "shared");
}

// The result follows the order of the detected list. Ids that are not device frameworks pass
// without a grant, even one the catalogue does not know. A grant only lets a detected id through:
// camera is granted below but was not detected, so it is not added.
TEST(DefaultFrameworks, DeviceFrameworksNeedTheUsersGrant) {
  const std::vector<std::string> detected{"python", "gpu-nvidia", "rust", "gpu-intel", "not-in-catalogue"};
  EXPECT_EQ(allowed_default_frameworks(detected, {}),
            (std::vector<std::string>{"python", "rust", "not-in-catalogue"}));
  EXPECT_EQ(allowed_default_frameworks(detected, {"gpu-nvidia", "camera"}),
            (std::vector<std::string>{"python", "gpu-nvidia", "rust", "not-in-catalogue"}));
  // The grant is matched exactly.
  EXPECT_EQ(allowed_default_frameworks({"gpu-intel"}, {"GPU-intel", " gpu-intel"}), std::vector<std::string>{});
}

TEST_F(EnvironmentCommands, AuditCommandsReadTheLedger) {
  const std::string zero =
      R"({"config_reads":0,"config_writes":0,"vault_calls":0,"proxy_binds":0,"sandbox_spawns":0,"sig_verifications":0})";
  const std::string session = "6a2f41a3-c54c-4bb8-8f1f-1b2f7b4a0e3d";
  // A session the ledger has never seen gives zeros, not an error.
  EXPECT_EQ(ok("session_audit", {{"sessionId", session}}).dump(), zero);
  EXPECT_EQ(ok("global_audit", {{"ignored", 1}}).dump(), zero);
  util::Uuid sid = util::parse_uuid(session).value();
  // Recording a session counts one proxy bind and one sandbox spawn for it, while each global
  // record counts one vault call. The two tallies are separate, so neither answer below may
  // include the other's numbers.
  ledger->record(sid);
  for (int i = 0; i < 6; ++i) ledger->record_global();
  // The braced spelling must find the counts recorded under the parsed id, so the lookup goes by
  // value and not by text.
  EXPECT_EQ(ok("session_audit", {{"sessionId", "{" + session + "}"}}).dump(),
            R"({"config_reads":0,"config_writes":0,"vault_calls":0,"proxy_binds":1,"sandbox_spawns":1,"sig_verifications":0})");
  EXPECT_EQ(ok("global_audit").dump(),
            R"({"config_reads":0,"config_writes":0,"vault_calls":6,"proxy_binds":0,"sandbox_spawns":0,"sig_verifications":0})");
  // Once removed, the session reads like one that was never recorded.
  ledger->remove(sid);
  EXPECT_EQ(ok("session_audit", {{"sessionId", session}}).dump(), zero);
  std::string bad = err("session_audit", {{"sessionId", "nope"}});
  EXPECT_EQ(bad.rfind("bad uuid: ", 0), 0u) << bad;
  EXPECT_EQ(err("session_audit"),
            "invalid args `sessionId` for command `session_audit`: command session_audit missing required key sessionId");
}

// Runs the real start-up hook and checks that the objects the commands look up are registered on
// the handle.
TEST(EnvironmentSetup, RegistersTheStoreAndTheLedger) {
  testing::TempDir config;
  // Start-up takes its directory from XDG_CONFIG_HOME, so this keeps the test away from the user's
  // own configuration.
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  fs::create_directories(config / "holvik-desktop");
  // Only projects.json exists beforehand. That environments.json is there afterwards shows that
  // start-up wrote it.
  testing::write_all(config / "holvik-desktop" / "projects.json", R"({"projects":{}})");
  auto host = std::make_shared<testing::RecordingHost>();
  shell::AppHandle app(host);
  auto result = app::setup(app);
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto store = app.try_state<EnvironmentStore>();
  // An ASSERT because the next line dereferences the pointer.
  ASSERT_TRUE(store);
  EXPECT_EQ(store->config_dir(), config.path() / "holvik-desktop");
  EXPECT_TRUE(fs::exists(config / "holvik-desktop" / "environments.json"));
  EXPECT_TRUE(app.try_state<audit::AuditLedger>());
  EXPECT_TRUE(app.try_state<state::AppState>());
}

TEST(EnvironmentSetup, AMalformedEnvironmentsFileStopsStartUp) {
  testing::TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  fs::path dir = config / "holvik-desktop";
  fs::create_directories(dir);
  // The file is valid JSON of the wrong shape. The 5 is its eighteenth character, which is the
  // column the message must give.
  testing::write_all(dir / "environments.json", "{\"environments\": 5}");
  auto result = app::setup(shell::AppHandle(std::make_shared<testing::RecordingHost>()));
  // Start-up must stop here: carrying on with an empty store could lead to the user's file being
  // overwritten at the next save.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().exit_status, 0);
  EXPECT_EQ(result.error().message,
            "failed to load projects: JSON error on " + (dir / "environments.json").string() +
                ": invalid type: integer `5`, expected a map at line 1 column 18");
}

TEST(EnvironmentSetup, AnUnreadableEnvironmentsFileStopsStartUp) {
  testing::TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  fs::path dir = config / "holvik-desktop";
  // A directory under the file's name makes reading fail for any user. Taking away read permission
  // would not stop a test that runs as root.
  fs::create_directories(dir / "environments.json");
  auto result = app::setup(shell::AppHandle(std::make_shared<testing::RecordingHost>()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "failed to load projects: IO error on " + (dir / "environments.json").string() + ": Is a directory");
}


// The page lists the environments on every refresh: the GUI thread's part of
// a listing must not grow with the environments' folders, and the folders
// are resolved (links read) off that thread.
TEST_F(EnvironmentCommands, ListingCostsTheGuiThreadTheSameWithManyFolders) {
  // Replaces the store's content with the given number of environments of three folders each. The
  // tag gives every round new paths, so no round can profit from paths resolved in an earlier one.
  // The ASSERTs return from this lambda only, not from the test.
  auto make = [&](int environments, const std::string& tag) {
    for (auto& e : store->list()) ASSERT_TRUE(store->destroy(e.id).ok());
    for (int i = 0; i < environments; ++i) {
      std::vector<fs::path> folders;
      for (int f = 0; f < 3; ++f) {
        fs::path folder = tmp / tag / util::format("e{}", i) / util::format("f{}", f);
        fs::create_directories(folder);
        folders.push_back(folder);
      }
      // Every tenth environment nests inside the one before: overlaps to find.
      if (i % 10 == 9) folders.back() = tmp / tag / util::format("e{}", i - 1) / "f0" / "inner";
      ASSERT_TRUE(store->create(util::format("env {}", i), folders, {}).ok());
    }
  };
  // The GUI thread runs the dispatcher's part of a call; the rest is a task.
  // Its part is measured in the thread's own processor time, which a busy
  // machine's preemption does not stretch (its wall time is shown beside).
  struct Cost {
    std::chrono::nanoseconds gui_worst{0}, gui_quickest{0}, gui_median{0}, wall_worst{0}, whole_median{0};
  };
  // Reads the processor time of the calling thread only, so work done by the command's task on
  // another thread is not counted.
  auto thread_time = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // Times 51 listings one after another. The number is odd, so the median is the middle element of
  // the sorted times, at index 25. The expected size confirms that each call listed the intended
  // set.
  auto measure = [&](size_t expected) {
    std::vector<std::chrono::nanoseconds> gui, wall, whole;
    for (int i = 0; i < 51; ++i) {
      auto responder = std::make_shared<testing::RecordingResponder>();
      shell::Invocation inv{"environment_list", Json::object(), false, app, responder};
      auto began = std::chrono::steady_clock::now();
      // The processor clock is read inside the wall clock's span, directly around the dispatch, so
      // the bookkeeping stays out of the smaller measurement.
      auto cpu = thread_time();
      EXPECT_TRUE(invoke_handler(inv));
      gui.push_back(thread_time() - cpu);
      wall.push_back(std::chrono::steady_clock::now() - began);
      EXPECT_TRUE(responder->wait(std::chrono::seconds(20)));
      // This span also covers the wait for the answer, so it is the time a caller of the command
      // would see.
      whole.push_back(std::chrono::steady_clock::now() - began);
      EXPECT_TRUE(responder->ok());
      EXPECT_EQ(responder->value().size(), expected);
      // The task's tail (freeing its copies) is over before the next call.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Cost c;
    c.gui_worst = *std::max_element(gui.begin(), gui.end());
    c.wall_worst = *std::max_element(wall.begin(), wall.end());
    std::sort(gui.begin(), gui.end());
    std::sort(whole.begin(), whole.end());
    c.gui_quickest = gui.front();
    c.gui_median = gui[gui.size() / 2];
    c.whole_median = whole[whole.size() / 2];
    return c;
  };
  // The two sides are measured in turns, three rounds, each side's
  // quickest median kept: a burst of load elsewhere on the machine (caches,
  // memory bandwidth) then cannot land on one side only. The worst call is
  // the worst of every round.
  auto better = [](const Cost& a, const Cost& b) {
    // The whole record of the round with the lower GUI median is kept, so its whole-call median
    // comes from the same round and the two can be compared. Only the worst values are then merged
    // from both.
    Cost c = a.gui_median <= b.gui_median ? a : b;
    c.gui_worst = std::max(a.gui_worst, b.gui_worst);
    c.wall_worst = std::max(a.wall_worst, b.wall_worst);
    return c;
  };
  std::optional<Cost> one, sixty;
  for (int round = 0; round < 3; ++round) {
    make(1, util::format("one{}", round));
    Cost c1 = measure(1);
    one = one ? better(*one, c1) : c1;
    make(60, util::format("sixty{}", round));
    Cost c60 = measure(60);
    sixty = sixty ? better(*sixty, c60) : c60;
  }
  // The store still holds the sixty environments of the last round, so the warnings can be counted
  // here.
  const Json listed = ok("environment_list");
  size_t warned = 0;
  // Adds one for each record that carries the key; a record without overlaps has none.
  for (const auto& e : listed) warned += e.contains("folder_overlaps");
  EXPECT_EQ(warned, 12u);  // six nested pairs, each warned on both cards
  // For scale: every pair resolved at every listing, as listings once did.
  const auto all = store->list();
  const auto began = std::chrono::steady_clock::now();
  size_t pairwise = 0;
  // Calling this once per environment meets each nested pair from both sides, so the sum must
  // equal the 12 warnings of the listing.
  for (const auto& e : all) pairwise += environment::folder_overlaps(e, all).size();
  const auto per_pair = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(pairwise, 12u);

  // The ratio uses medians, which one slow call cannot move. It should stay near 1 if the dispatch
  // does not depend on how many environments there are.
  const double ratio = double(sixty->gui_median.count()) / double(one->gui_median.count());
  std::printf("environment_list, 60 environments of 3 folders against 1, the GUI thread's processor time: median "
              "%.1f us / %.1f us (%.2f), quickest %.1f / %.1f us, worst %.2f ms / %.2f ms (wall %.2f / %.2f ms); "
              "whole call median %.2f ms / %.2f ms\n",
              sixty->gui_median.count() / 1e3, one->gui_median.count() / 1e3, ratio, sixty->gui_quickest.count() / 1e3,
              one->gui_quickest.count() / 1e3, sixty->gui_worst.count() / 1e6, one->gui_worst.count() / 1e6,
              sixty->wall_worst.count() / 1e6, one->wall_worst.count() / 1e6, sixty->whole_median.count() / 1e6,
              one->whole_median.count() / 1e6);
  std::printf("  every pair resolved in one listing: %.1f ms\n",
              std::chrono::duration<double, std::milli>(per_pair).count());
  // The GUI thread's part is a dispatch of some 10 us either way; a two-core
  // machine running other tests moves such a median by up to about 1.5x
  // between the sides. The listing itself, run on the GUI thread, costs it
  // some ten times as much at sixty as at one, and as much as the whole call;
  // resolving every pair costs far more: either is well past both bounds.
  EXPECT_LE(ratio, 3.0);
  // The ratio alone could pass if both sides were slow. This check also requires the GUI thread's
  // share to be under a quarter of the whole call, so most of the work has to happen elsewhere.
  EXPECT_LT(sixty->gui_median * 4, sixty->whole_median);
  // These limits apply to the worst single call of all rounds, which a median would hide.
  EXPECT_LT(sixty->gui_worst, std::chrono::milliseconds(16));
  EXPECT_LT(one->gui_worst, std::chrono::milliseconds(16));
}

}  // namespace
}  // namespace holvik::commands
