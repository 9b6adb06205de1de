// The vault without a store (what a desktop without a Secret Service gets),
// its texts, the import's result records, and the vault commands through the
// dispatcher. The Secret Service itself is exercised in secret_service_test.
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"
#include "vault/import.hpp"
#include "vault/wait.hpp"
#include "vault/vault.hpp"

namespace holvik::vault {
namespace {

using namespace std::chrono_literals;

// The texts are compared byte for byte, em dash included, so a reworded portable error has to be
// changed here as well. The same constant is expected as the detail of a failed import and as the
// error value of the vault commands.
constexpr const char* kPortable =
    "portable backend not implemented in v0.0.1 — install a secret-service agent (GNOME Keyring, KWallet) or "
    "wait for v0.0.2";

using testing::wait;

TEST(VaultTexts, ErrorsBackendsAndProbeLines) {
  // Backend, not-found and locked errors put a fixed prefix before their detail, so "x" with
  // Kind::Locked becomes "vault locked: x". The cancelled text is complete by itself and ends
  // without a colon when the detail is empty.
  const std::pair<VaultError, std::string> errors[] = {
      {VaultError::backend("get search: boom"), "vault backend error: get search: boom"},
      {VaultError::portable_unavailable(), kPortable},
      {VaultError::not_found("MY_KEY"), "key not found: MY_KEY"},
      {VaultError{VaultError::Kind::Locked, "x"}, "vault locked: x"},
      {VaultError{VaultError::Kind::Cancelled, ""}, "user cancelled vault prompt"},
  };
  for (const auto& [e, text] : errors) EXPECT_EQ(error_text(e), text);

  // Each row holds the backend, its machine-readable name and its probe line. The portable probe
  // line is a different sentence from kPortable, so the two can't share a constant.
  const std::tuple<VaultBackend, std::string, std::string> backends[] = {
      {VaultBackend::SecretService, "secret_service", "secret-service ✓ (libsecret over D-Bus)"},
      {VaultBackend::Keychain, "keychain", "Keychain ✓ (Apple Security framework)"},
      {VaultBackend::PortableUnavailable, "portable_unavailable",
       "portable vault not yet implemented — install GNOME Keyring or KWallet"},
  };
  for (const auto& [b, name, line] : backends) {
    EXPECT_EQ(backend_name(b), name);
    EXPECT_EQ(probe_line(b), line);
  }
  EXPECT_EQ(item_label("OPENAI_API_KEY"), "holvik · OPENAI_API_KEY");
}

TEST(VaultWithoutStore, EveryOperationFailsWithThePortableText) {
  const Vault vault;
  EXPECT_EQ(error_text(wait(vault.get("K")).error()), kPortable);
  EXPECT_EQ(error_text(wait(vault.put("K", "v")).error()), kPortable);
  EXPECT_EQ(error_text(wait(vault.list()).error()), kPortable);
  EXPECT_EQ(error_text(wait(vault.remove("K")).error()), kPortable);
}

TEST(CredentialImport, ResultsAndTheirJson) {
  const Vault portable;
  // Two places hold the key, and the expected source_path is the first of them, ~/.bashrc, even
  // though storing it failed.
  auto failed = wait(import_found(portable, "OPENAI_API_KEY", {{"~/.bashrc", "sk-1"}, {"~/.zshrc", "sk-2"}}));
  EXPECT_EQ(failed, (ImportResult{"OPENAI_API_KEY", {ImportStatus::Kind::Failed, kPortable}, "~/.bashrc"}));
  // Comparing the dumped string also pins the key order: name, status, source_path.
  EXPECT_EQ(to_json(failed).dump(),
            std::string(R"({"name":"OPENAI_API_KEY","status":{"kind":"failed","detail":")") + kPortable +
                R"("},"source_path":"~/.bashrc"})");
  // With no candidates the result is not_found rather than the portable failure, although this
  // vault can't store anything. Both detail and source_path are then left out of the JSON instead
  // of being written as empty.
  auto missing = wait(import_found(portable, "NONE", {}));
  EXPECT_EQ(to_json(missing).dump(), R"({"name":"NONE","status":{"kind":"not_found"}})");
  ImportResult imported{"K", {ImportStatus::Kind::Imported, {}}, "~/.profile"};
  EXPECT_EQ(to_json(imported).dump(), R"({"name":"K","status":{"kind":"imported"},"source_path":"~/.profile"})");
  // The failure detail never carries the value that was being stored.
  EXPECT_EQ(to_json(failed).dump().find("sk-1"), std::string::npos);
}

// The app starts with no managed state, so a test chooses when to call manage_portable and can
// also exercise commands before it. host must stay declared above app, because members are
// initialized in declaration order and app is built from it.
struct VaultCommands : ::testing::Test {
  holvik::testing::TempDir tmp;
  std::shared_ptr<holvik::testing::RecordingHost> host = std::make_shared<holvik::testing::RecordingHost>();
  shell::AppHandle app{host};

  void manage_portable() {
    app.manage(std::make_shared<VaultState>(VaultState{std::make_shared<const Vault>(), VaultBackend::PortableUnavailable}));
    auto loaded = state::AppState::load_from(tmp.path());
    // ASSERT_TRUE needs a void function and returns from this helper alone, which keeps value()
    // from being taken out of a failed load.
    ASSERT_TRUE(loaded.ok());
    app.manage(std::make_shared<state::AppState>(std::move(loaded).value()));
  }

  // Runs one command through the dispatcher and returns the success flag with the answer or error
  // value. The result comes from the responder, which is waited on for up to 10 seconds, so the
  // command need not have answered when invoke_handler returns.
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    auto responder = std::make_shared<holvik::testing::RecordingResponder>();
    shell::Invocation inv{name, std::move(args), false, app, responder};
    EXPECT_TRUE(commands::invoke_handler(inv)) << name;
    EXPECT_TRUE(responder->wait(10s)) << name;
    return {responder->ok(), responder->value()};
  }
};

TEST_F(VaultCommands, PortableVaultAnswersWithItsTexts) {
  manage_portable();
  const std::pair<std::string, std::pair<bool, Json>> cases[] = {
      {"vault_backend", {true, Json("portable_unavailable")}},
      {"vault_probe", {true, Json("portable vault not yet implemented — install GNOME Keyring or KWallet")}},
      {"vault_list", {false, Json(kPortable)}},
  };
  for (const auto& [name, answer] : cases) EXPECT_EQ(call(name), answer) << name;
  // Empty strings count as valid arguments here: the call gets as far as the portable error
  // instead of "invalid args".
  EXPECT_EQ(call("vault_put", {{"key", ""}, {"value", ""}}), std::make_pair(false, Json(kPortable)));
  EXPECT_EQ(call("vault_delete", {{"key", "K"}}), std::make_pair(false, Json(kPortable)));
  EXPECT_EQ(call("credentials_import", {{"names", Json::array()}}), std::make_pair(true, Json::array()));
  // Nothing is found yet for any name: each gets its own record, in order.
  auto [ok, value] = call("credentials_import", {{"names", {"A", "B", "A"}}});
  // Names that aren't found don't fail the call; the misses are reported in the records, and the
  // repeated "A" is not merged.
  EXPECT_TRUE(ok);
  EXPECT_EQ(value.dump(),
            R"([{"name":"A","status":{"kind":"not_found"}},{"name":"B","status":{"kind":"not_found"}},)"
            R"({"name":"A","status":{"kind":"not_found"}}])");
}

TEST_F(VaultCommands, BadArgumentsAndMissingStateFailTheCall) {
  // This call has to come before manage_portable, since it expects the vault state to be absent.
  auto [ok, value] = call("vault_backend");
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, Json("state not managed for field `vault` on command `vault_backend`. You must call "
                        "`.manage()` before using this command"));
  manage_portable();
  // The rows cover a missing value, a key of the wrong type, a missing key, and a string where a
  // list of names is expected.
  const std::pair<std::string, Json> bad[] = {
      {"vault_put", {{"key", "K"}}},
      {"vault_put", {{"key", 1}, {"value", "v"}}},
      {"vault_delete", Json::object()},
      {"credentials_import", {{"names", "A"}}},
  };
  for (const auto& [name, args] : bad) {
    auto [good, text] = call(name, args);
    EXPECT_FALSE(good) << name << " " << args.dump();
    // Getting "invalid args" rather than kPortable shows that arguments are rejected before the
    // vault's own error can arise. Only this fragment is matched, so the rest of the message may
    // vary.
    EXPECT_NE(text.get<std::string>().find("invalid args"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace holvik::vault
