// The command catalogue as one table: every command's mode, the shared
// objects it looks up (in order), and its arguments (keys, kinds, order),
// checked through the dispatcher, and that nothing else is routed.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "audit/audit_ledger.hpp"
#include "launcher/git_report.hpp"
#include "commands/table.hpp"
#include "environment/store.hpp"
#include "launcher/registry.hpp"
#include "state/app_state.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"

namespace holvik::commands {
namespace {

enum class Kind { kText, kPath, kFlag, kTexts, kPaths, kOptText, kOptTexts, kOptCount, kOptSize, kEntry };
enum class Mode { kSync, kAsync };

struct Arg {
  const char* key;
  Kind kind;
};

struct Row {
  const char* name;
  Mode mode;
  std::vector<std::string> states;  // "handle" never fails
  std::vector<Arg> args;
};

constexpr Mode S = Mode::kSync, A = Mode::kAsync;
const Arg kEnvId{"environmentId", Kind::kText};
const Arg kSessionId{"sessionId", Kind::kText};

// clang-format off
const std::vector<Row> kCatalogue = {
  // Application shell
  {"build_info", S, {}, {}},
  {"holvik_core_probe", S, {}, {}},
  {"state_config_dir", S, {"app"}, {}},
  {"open_url", S, {}, {{"url", Kind::kText}}},
  {"crash_pending", S, {}, {}},
  {"crash_read", S, {}, {{"path", Kind::kText}}},
  {"crash_delete", S, {}, {{"path", Kind::kText}}},
  {"updater_check", A, {"handle"}, {}},
  {"updater_install", A, {"handle"}, {}},
  // Profiles, discovery and frameworks
  {"profile_list", S, {"appState"}, {}},
  {"profile_add_manual", S, {"appState"}, {{"entry", Kind::kEntry}}},
  {"profile_export", S, {"appState"}, {{"profileId", Kind::kText}}},
  {"profile_import_yaml", S, {"appState"}, {{"yaml", Kind::kText}}},
  {"profile_inspect_yaml", S, {}, {{"yaml", Kind::kText}}},
  {"discovery_scan_tools", A, {"appState"}, {}},
  {"discovery_scan_credentials", A, {"appState"}, {}},
  {"frameworks_list", S, {}, {}},
  {"frameworks_detected_ids", S, {}, {}},
  // Settings and workspace memory
  {"settings_get", S, {"app"}, {}},
  {"settings_set_terminal", S, {"app"}, {{"terminal", Kind::kOptText}}},
  {"settings_set_device_access", S, {"app"}, {{"ids", Kind::kTexts}}},
  {"state_get", S, {"app"}, {{"profileId", Kind::kText}}},
  {"state_touch_workspace", S, {"app"}, {{"profileId", Kind::kText}, {"workspacePath", Kind::kPath}}},
  // Environments: listing and editing
  {"environment_list", A, {"projects"}, {}},
  {"environment_create", S, {"projects", "app"},
   {{"name", Kind::kText}, {"folders", Kind::kPaths}, {"toolProfileIds", Kind::kTexts}, {"writeMode", Kind::kOptText}}},
  {"environment_rename", S, {"projects"}, {kEnvId, {"name", Kind::kText}}},
  {"environment_duplicate", S, {"projects"}, {kEnvId}},
  {"environment_add_folder", S, {"projects"}, {kEnvId, {"folder", Kind::kPath}}},
  {"environment_remove_folder", S, {"projects"}, {kEnvId, {"folder", Kind::kPath}}},
  {"environment_set_folder_enabled", S, {"projects"}, {kEnvId, {"folder", Kind::kPath}, {"enabled", Kind::kFlag}}},
  {"environment_set_folder_readonly", S, {"projects"}, {kEnvId, {"folder", Kind::kPath}, {"readonly", Kind::kFlag}}},
  {"environment_add_tool", S, {"projects"}, {kEnvId, {"profileId", Kind::kText}}},
  {"environment_remove_tool", S, {"projects"}, {kEnvId, {"profileId", Kind::kText}}},
  {"environment_set_write_mode", S, {"projects"}, {kEnvId, {"mode", Kind::kText}}},
  {"environment_set_vault_keys", S, {"projects"}, {kEnvId, {"keys", Kind::kOptTexts}}},
  {"environment_set_frameworks", S, {"projects"}, {kEnvId, {"ids", Kind::kTexts}}},
  {"environment_set_network_isolation", S, {"projects"}, {kEnvId, {"isolation", Kind::kText}}},
  {"environment_set_blocked_hosts", S, {"projects"}, {kEnvId, {"hosts", Kind::kTexts}}},
  {"environment_set_resource_limits", S, {"projects"},
   {kEnvId, {"cpuPercent", Kind::kOptCount}, {"memoryMb", Kind::kOptSize}, {"maxTasks", Kind::kOptCount}}},
  // Asynchronous so that a large mirror (a walk, rsync) never freezes the
  // window; apply and discard ask the registry whether a session uses it.
  {"environment_overlay_changes", A, {"projects"}, {kEnvId}},
  {"environment_overlay_summary", A, {"projects"}, {kEnvId}},
  {"environment_overlay_apply", A, {"projects", "registry"}, {kEnvId}},
  {"environment_overlay_discard", A, {"projects", "registry"}, {kEnvId}},
  // Environments: life cycle, launch and audit
  // Asynchronous: they wait for systemctl (each call with a time limit) off
  // the window's thread.
  {"environment_freeze", A, {"handle", "registry", "projects"}, {kEnvId}},
  {"environment_thaw", A, {"handle", "registry", "projects"}, {kEnvId}},
  {"environment_pause", A, {"handle", "registry", "projects", "audit"}, {kEnvId}},
  {"environment_resume", A, {"handle", "registry", "vault", "appState", "projects", "audit"}, {kEnvId}},
  {"environment_close", A, {"handle", "registry", "projects", "audit"}, {kEnvId}},
  {"environment_reopen", A, {"handle", "projects"}, {kEnvId}},
  {"environment_destroy", A, {"handle", "registry", "projects", "audit"}, {kEnvId}},
  {"environment_launch_tool", A, {"handle", "registry", "vault", "appState", "projects", "audit"},
   {kEnvId, {"profileId", Kind::kText}}},
  // Asynchronous: git runs (confined) off the window's thread.
  {"session_diff", A, {"registry"}, {kSessionId}},
  {"session_open_page", A, {"registry"}, {kSessionId}},
  {"session_audit", S, {"audit"}, {kSessionId}},
  {"global_audit", S, {"audit"}, {}},
  {"audit_git_reports", S, {"audit"}, {}},
  {"git_findings_list", S, {"gitReport"}, {{"environmentId", Kind::kOptText}}},
  {"git_findings_dismiss", S, {"gitReport"}, {{"reportId", Kind::kText}}},
  // Launcher and sandbox
  {"launcher_launch", A, {"handle", "registry", "vault", "appState", "audit"},
   {{"profileId", Kind::kText}, {"workspacePath", Kind::kPath}}},
  {"launcher_list", S, {"registry"}, {}},
  {"launcher_stop", A, {"registry", "audit"}, {kSessionId}},
  {"session_bring_to_front", A, {"registry"}, {kSessionId}},
  // Asynchronous: each probe starts a sandbox, off the window's thread.
  {"sandbox_probe", A, {}, {}},
  {"sandbox_probe_detail", A, {}, {}},
  {"sandbox_supports_overlay", A, {}, {}},
  {"sandbox_overlay_support", A, {}, {}},
  {"detect_terminals", S, {}, {}},
  // Asynchronous: it probes systemd-run (a scope around `true`) off the
  // window's thread.
  {"systemd_run_available", A, {}, {}},
  {"gpu_cap_status", S, {}, {}},
  // Asynchronous by design: they wait for the password prompt, which has no
  // time limit, off the window's thread.
  {"gpu_cap_enable", A, {}, {}},
  {"gpu_cap_disable", A, {}, {}},
  // Vault
  {"vault_backend", S, {"vault"}, {}},
  {"vault_probe", S, {"vault"}, {}},
  {"vault_list", A, {"vault"}, {}},
  {"vault_put", A, {"vault"}, {{"key", Kind::kText}, {"value", Kind::kText}}},
  {"vault_delete", A, {"vault"}, {{"key", Kind::kText}}},
  {"vault_status", A, {"vault"}, {}},
  {"vault_unlock", A, {"vault"}, {}},
  {"credentials_import", A, {"vault", "appState"}, {{"names", Kind::kTexts}}},
};
// clang-format on

// Shared objects this test can build.
struct States {
  testing::TempDir dir;
  std::shared_ptr<testing::RecordingHost> host = std::make_shared<testing::RecordingHost>();
  shell::AppHandle app{host};

  bool manage(const std::string& key) {
    if (key == "app" || key == "appState") {
      auto loaded = state::AppState::load_from(dir.path());
      if (!loaded.ok()) return false;
      app.manage(std::make_shared<state::AppState>(std::move(loaded).value()));
    } else if (key == "projects") {
      auto loaded = environment::EnvironmentStore::load_from(dir.path());
      if (!loaded.ok()) return false;
      app.manage(std::make_shared<environment::EnvironmentStore>(std::move(loaded).value()));
    } else if (key == "vault") {
      app.manage(std::make_shared<vault::VaultState>());
    } else if (key == "audit") {
      app.manage(std::make_shared<audit::AuditLedger>());
    } else if (key == "registry") {
      app.manage(std::make_shared<launcher::LaunchRegistry>());
    } else if (key == "gitReport") {
      app.manage(std::make_shared<launcher::GitReport>(dir.path()));
    } else {
      return false;
    }
    return true;
  }
};

// One call through the dispatcher; an asynchronous answer is awaited.
Json reject_text(const shell::AppHandle& app, const std::string& name, Json args) {
  auto r = std::make_shared<testing::RecordingResponder>();
  shell::Invocation inv{name, std::move(args), false, app, r};
  EXPECT_TRUE(invoke_handler(inv)) << name;
  EXPECT_TRUE(r->wait(std::chrono::seconds(10))) << name;
  EXPECT_FALSE(r->ok()) << name << ": " << r->value().dump();
  return r->value();
}

bool routed(const std::string& name) { return find_command(name) != nullptr; }

const char* expected_word(Kind kind) {
  switch (kind) {
    case Kind::kText:
    case Kind::kPath:
    case Kind::kOptText:
      return "a string";
    case Kind::kFlag:
      return "a boolean";
    case Kind::kTexts:
    case Kind::kPaths:
    case Kind::kOptTexts:
      return "a sequence";
    case Kind::kOptCount:
      return "u32";
    case Kind::kOptSize:
      return "u64";
    case Kind::kEntry:
      return "a map";
  }
  return "";
}

bool optional(Kind kind) {
  return kind == Kind::kOptText || kind == Kind::kOptTexts || kind == Kind::kOptCount || kind == Kind::kOptSize;
}

// A value every kind's reader accepts (the work never runs: a later
// argument always fails).
Json accepted(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "x";
    case Kind::kPath:
      return "/nonexistent/holvik";
    case Kind::kFlag:
      return false;
    case Kind::kTexts:
    case Kind::kPaths:
      return Json::array();
    case Kind::kEntry:
      return Json::object();
    default:
      return nullptr;
  }
}

std::string state_text(const std::string& key, const std::string& name) {
  return "state not managed for field `" + key + "` on command `" + name +
         "`. You must call `.manage()` before using this command";
}

TEST(CommandCatalogue, TheCataloguedNamesAndNothingElseRouted) {
  std::set<std::string> names;
  for (const auto& row : kCatalogue) EXPECT_TRUE(names.insert(row.name).second) << row.name;
  EXPECT_EQ(names.size(), 79u);

  for (const auto& def : command_table()) {
    std::string name(def.name);
#ifdef HOLVIK_AUTOMATION
    if (name == "automation_emit_burst") continue;
#endif
    EXPECT_TRUE(names.count(name)) << "routed but not in the catalogue: " << name;
  }
  for (const auto& row : kCatalogue)
    EXPECT_TRUE(routed(row.name)) << "not routed: " << row.name;
}

TEST(CommandCatalogue, ModesMatch) {
  for (const auto& row : kCatalogue) {
    const CommandDef* def = find_command(row.name);
    ASSERT_NE(def, nullptr) << "not routed: " << row.name;
    EXPECT_EQ(def->sync != nullptr, row.mode == Mode::kSync) << row.name;
    EXPECT_EQ(def->async != nullptr, row.mode == Mode::kAsync) << row.name;
  }
}

// Each shared object is looked up, in the row's order, before any argument
// is read: with the objects registered one by one, each call names the next.
TEST(CommandCatalogue, SharedObjectsAreLookedUpInOrderBeforeArguments) {
  for (const auto& row : kCatalogue) {
    std::vector<std::string> keys;
    for (const auto& s : row.states)
      if (s != "handle") keys.push_back(s);
    States states;
    for (const auto& key : keys) {
      EXPECT_EQ(reject_text(states.app, row.name, Json::object()), state_text(key, row.name)) << row.name;
      if (!states.manage(key)) break;
    }
  }
}

// Arguments by key, in order, each with its kind: a wrong value for one
// argument (after accepted values for those before it) names that key and
// the kind expected; a missing required one names the key; a missing or
// null optional one is skipped.
TEST(CommandCatalogue, ArgumentsAreReadByKeyInOrderWithTheirKinds) {
  int checked = 0;
  for (const auto& row : kCatalogue) {
    if (row.args.empty()) continue;
    States states;
    bool all = true;
    for (const auto& s : row.states)
      if (s != "handle") all = all && states.manage(s);
    ASSERT_TRUE(all) << "a shared object this test cannot build: " << row.name;
    ++checked;
    const std::string name = row.name;
    auto prefix = [&](const Arg& a) { return "invalid args `" + std::string(a.key) + "` for command `" + name + "`: "; };
    for (size_t i = 0; i < row.args.size(); ++i) {
      const Arg& arg = row.args[i];
      Json before = Json::object();
      for (size_t j = 0; j < i; ++j) before[row.args[j].key] = accepted(row.args[j].kind);

      Json wrong = before;
      wrong[arg.key] = 1.5;
      EXPECT_EQ(reject_text(states.app, name, wrong),
                prefix(arg) + "invalid type: floating point `1.5`, expected " + expected_word(arg.kind))
          << name << " " << arg.key;

      if (!optional(arg.kind)) {
        EXPECT_EQ(reject_text(states.app, name, before),
                  prefix(arg) + "command " + name + " missing required key " + arg.key)
            << name;
      } else if (i + 1 < row.args.size()) {
        const Arg& next = row.args[i + 1];
        for (bool give_null : {false, true}) {
          Json skip = before;
          if (give_null) skip[arg.key] = nullptr;
          skip[next.key] = 1.5;
          EXPECT_EQ(reject_text(states.app, name, skip),
                    prefix(next) + "invalid type: floating point `1.5`, expected " + expected_word(next.kind))
              << name << " " << arg.key << " skipped";
        }
      }
    }
  }
  EXPECT_GE(checked, 30);
}

}  // namespace
}  // namespace holvik::commands
