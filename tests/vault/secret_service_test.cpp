// The vault against a real Secret Service: a gnome-keyring-daemon on a
// private session bus, a bus without any Secret Service, a service that never
// answers and one that offers only unencrypted sessions. Each scenario runs
// in a child process of its own (keyring_bus.hpp); the cases below are the
// tests that child runs.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "profile/profile.hpp"
#include "shell/app_handle.hpp"
#include "state/app_state.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"
#include "util/runtime.hpp"
#include "vault/import.hpp"
#include "vault/wait.hpp"
#include "vault/keyring_bus.hpp"
#include "vault/vault.hpp"

namespace holvik::vault {
namespace {

using namespace std::chrono_literals;

// ---- Helpers for the cases (they run inside a scenario child) ----

using testing::wait;

std::vector<std::string> paths_with(const std::map<std::string, std::string>& attributes);
void delete_items_with(const std::map<std::string, std::string>& attributes);

// A vault on a keyring without any item of ours: the cases of a scenario
// share one keyring and each starts from nothing.
std::shared_ptr<const Vault> connected_vault() {
  delete_items_with({{"service", kServiceAttribute}});
  delete_items_with({{"key", "FOREIGN"}});
  VaultState state = pick_vault_with_timeout();
  EXPECT_EQ(state.backend, VaultBackend::SecretService);
  EXPECT_TRUE(state.vault->store.has_value());
  return state.vault;
}

template <class T>
std::string failure_text(const VaultResult<T>& r) {
  return r.ok() ? std::string("<succeeded>") : error_text(r.error());
}

// The test's own view of the keyring, through libsecret's synchronous API on
// the service's shared proxy (independent of the vault's own connection).
SecretService* direct_service() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  EXPECT_TRUE(service) << (error ? error->message : "");
  if (error) g_error_free(error);
  return service;
}

// Stores an item the vault did not write: any attributes, any bytes.
void store_foreign(const std::map<std::string, std::string>& attributes, const std::string& bytes,
                   const char* content_type = "text/plain", const char* collection = SECRET_COLLECTION_DEFAULT) {
  SecretService* service = direct_service();
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [k, v] : attributes)
    g_hash_table_insert(table, const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()));
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), content_type);
  GError* error = nullptr;
  gboolean ok = secret_service_store_sync(service, nullptr, table, collection, "foreign", value,
                                          nullptr, &error);
  EXPECT_TRUE(ok) << (error ? error->message : "");
  if (error) g_error_free(error);
  secret_value_unref(value);
  g_hash_table_unref(table);
  g_object_unref(service);
}

std::vector<std::string> paths_with(const std::map<std::string, std::string>& attributes) {
  SecretService* service = direct_service();
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [k, v] : attributes)
    g_hash_table_insert(table, const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()));
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* error = nullptr;
  EXPECT_TRUE(secret_service_search_for_dbus_paths_sync(service, nullptr, table, nullptr, &unlocked, &locked, &error));
  if (error) g_error_free(error);
  std::vector<std::string> out;
  for (gchar** p = unlocked; p && *p; ++p) out.emplace_back(*p);
  for (gchar** p = locked; p && *p; ++p) out.emplace_back(*p);
  g_strfreev(unlocked);
  g_strfreev(locked);
  g_hash_table_unref(table);
  g_object_unref(service);
  return out;
}

void delete_items_with(const std::map<std::string, std::string>& attributes) {
  SecretService* service = direct_service();
  for (const std::string& path : paths_with(attributes)) {
    GError* error = nullptr;
    EXPECT_TRUE(secret_service_delete_item_dbus_path_sync(service, path.c_str(), nullptr, &error))
        << (error ? error->message : "");
    if (error) g_error_free(error);
  }
  g_object_unref(service);
}

std::string default_collection() {
  SecretService* service = direct_service();
  GError* error = nullptr;
  gchar* path = secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &error);
  EXPECT_TRUE(path) << (error ? error->message : "no default collection");
  if (error) g_error_free(error);
  std::string out = path ? path : "";
  g_free(path);
  g_object_unref(service);
  return out;
}

void lock_default_collection() {
  SecretService* service = direct_service();
  std::string collection = default_collection();
  const gchar* paths[] = {collection.c_str(), nullptr};
  GError* error = nullptr;
  gchar** done = nullptr;
  int locked = secret_service_lock_dbus_paths_sync(service, paths, nullptr, &done, &error);
  EXPECT_EQ(locked, 1) << (error ? error->message : "");
  if (error) g_error_free(error);
  g_strfreev(done);
  g_object_unref(service);
}

// ---- Scenario "keyring": an unlocked login keyring ----

void round_trip_replace_list_delete() {
  auto vault = connected_vault();
  EXPECT_EQ(wait(vault->list()).value(), std::vector<std::string>{});
  EXPECT_EQ(wait(vault->get("ANTHROPIC_API_KEY")).value(), std::nullopt);

  ASSERT_TRUE(wait(vault->put("ANTHROPIC_API_KEY", "sk-first")).ok());
  EXPECT_EQ(wait(vault->get("ANTHROPIC_API_KEY")).value(), "sk-first");
  // Replacing keeps one item and one name.
  ASSERT_TRUE(wait(vault->put("ANTHROPIC_API_KEY", "sk-second ✓")).ok());
  EXPECT_EQ(wait(vault->get("ANTHROPIC_API_KEY")).value(), "sk-second ✓");
  EXPECT_EQ(paths_with({{"service", kServiceAttribute}, {"key", "ANTHROPIC_API_KEY"}}).size(), 1u);

  // Empty keys and values go to the service unchanged; bytes are not trimmed.
  ASSERT_TRUE(wait(vault->put("", "")).ok());
  EXPECT_EQ(wait(vault->get("")).value(), "");
  ASSERT_TRUE(wait(vault->put("B_KEY", "  spaced\n")).ok());
  EXPECT_EQ(wait(vault->get("B_KEY")).value(), "  spaced\n");
  ASSERT_TRUE(wait(vault->put("a_lower", "x")).ok());
  EXPECT_EQ(wait(vault->list()).value(), (std::vector<std::string>{"", "ANTHROPIC_API_KEY", "B_KEY", "a_lower"}));

  // A NUL would cut the key short on the bus and hit key "B_KEY"'s item.
  const std::string nul_key("B_KEY\0x", 7);
  const std::string nul_cause = ": the key contains a NUL character, which a D-Bus string cannot carry";
  EXPECT_EQ(failure_text(wait(vault->put(nul_key, "overwrite"))), "vault backend error: create_item" + nul_cause);
  EXPECT_EQ(failure_text(wait(vault->get(nul_key))), "vault backend error: get search" + nul_cause);
  EXPECT_EQ(failure_text(wait(vault->remove(nul_key))), "vault backend error: delete search" + nul_cause);
  EXPECT_EQ(wait(vault->get("B_KEY")).value(), "  spaced\n");
  // So would a key that is not UTF-8 (profiles are YAML, which may hold any
  // bytes).
  EXPECT_EQ(failure_text(wait(vault->get("B_KEY\xff"))), "vault backend error: get search: the key is not valid UTF-8");
  EXPECT_EQ(failure_text(wait(vault->put("\xc3", "v"))), "vault backend error: create_item: the key is not valid UTF-8");
  // Values are bytes: a NUL inside one is kept.
  ASSERT_TRUE(wait(vault->put("NUL_VALUE", std::string("a\0b", 3))).ok());
  EXPECT_EQ(wait(vault->get("NUL_VALUE")).value(), std::string("a\0b", 3));
  ASSERT_TRUE(wait(vault->remove("NUL_VALUE")).ok());

  ASSERT_TRUE(wait(vault->remove("ANTHROPIC_API_KEY")).ok());
  EXPECT_EQ(wait(vault->get("ANTHROPIC_API_KEY")).value(), std::nullopt);
  auto again = wait(vault->remove("ANTHROPIC_API_KEY"));
  EXPECT_EQ(failure_text(again), "key not found: ANTHROPIC_API_KEY");
  EXPECT_EQ(wait(vault->list()).value(), (std::vector<std::string>{"", "B_KEY", "a_lower"}));
}

void item_layout_and_only_own_items() {
  auto vault = connected_vault();
  // Another program's item with our key name but not our service attribute,
  // and one of ours without a key: neither is read, listed or deleted.
  // (Stored first: gnome-keyring's replace would take the keyless one as a
  // match for any item of ours.)
  store_foreign({{"key", "FOREIGN"}, {"app", "other"}}, "not-ours");
  store_foreign({{"service", kServiceAttribute}}, "keyless");
  ASSERT_TRUE(wait(vault->put("OPENAI_API_KEY", "sk-layout")).ok());
  auto paths = paths_with({{"service", kServiceAttribute}, {"key", "OPENAI_API_KEY"}});
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].rfind(default_collection() + "/", 0), 0u) << paths[0];

  SecretService* service = direct_service();
  GError* error = nullptr;
  SecretItem* item = secret_item_new_for_dbus_path_sync(service, paths[0].c_str(), SECRET_ITEM_LOAD_SECRET,
                                                        nullptr, &error);
  ASSERT_TRUE(item) << (error ? error->message : "");
  gchar* label = secret_item_get_label(item);
  EXPECT_STREQ(label, "holvik · OPENAI_API_KEY");
  g_free(label);
  GHashTable* attributes = secret_item_get_attributes(item);
  std::map<std::string, std::string> seen;
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, attributes);
  while (g_hash_table_iter_next(&it, &k, &v)) seen[static_cast<char*>(k)] = static_cast<char*>(v);
  g_hash_table_unref(attributes);
  seen.erase("xdg:schema");  // gnome-keyring adds it to every item
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"service", kServiceAttribute}, {"key", "OPENAI_API_KEY"}}));
  SecretValue* secret = secret_item_get_secret(item);
  ASSERT_TRUE(secret);
  EXPECT_STREQ(secret_value_get_content_type(secret), "text/plain");
  secret_value_unref(secret);
  g_object_unref(item);
  g_object_unref(service);

  EXPECT_EQ(wait(vault->get("FOREIGN")).value(), std::nullopt);
  EXPECT_EQ(failure_text(wait(vault->remove("FOREIGN"))), "key not found: FOREIGN");
  EXPECT_EQ(wait(vault->list()).value(), std::vector<std::string>{"OPENAI_API_KEY"});
  EXPECT_EQ(paths_with({{"key", "FOREIGN"}}).size(), 1u);
}

void non_utf8_secret_fails_the_utf8_step() {
  auto vault = connected_vault();
  store_foreign({{"service", kServiceAttribute}, {"key", "BINARY"}}, std::string("ab\xff\xfe", 4),
                "application/octet-stream");
  auto got = wait(vault->get("BINARY"));
  std::string text = failure_text(got);
  EXPECT_EQ(text.rfind("vault backend error: utf8: ", 0), 0u) << text;
  EXPECT_EQ(wait(vault->list()).value(), std::vector<std::string>{"BINARY"});
}

void overlapping_operations_share_the_session() {
  auto vault = connected_vault();
  constexpr int kCount = 12;
  std::atomic<int> done{0}, failed{0};
  for (int i = 0; i < kCount; ++i)
    util::runtime::spawn([](std::shared_ptr<const Vault> v, int n, std::atomic<int>* d,
                            std::atomic<int>* f) -> asio::awaitable<void> {
      std::string key = "K" + std::to_string(n);
      auto put_op = v->put(key, "value-" + std::to_string(n));
      auto put = co_await std::move(put_op);
      auto get_op = v->get(key);
      auto got = co_await std::move(get_op);
      if (!put.ok() || !got.ok() || got.value() != "value-" + std::to_string(n)) ++*f;
      ++*d;
    }(vault, i, &done, &failed));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (done < kCount && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done.load(), kCount);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wait(vault->list()).value().size(), static_cast<size_t>(kCount));
}

void import_stores_the_first_value_found() {
  auto vault = connected_vault();
  auto imported = wait(import_found(*vault, "GEMINI_API_KEY", {{"~/.bashrc", "from-bashrc"}, {"~/.zshrc", "from-zshrc"}}));
  EXPECT_EQ(imported, (ImportResult{"GEMINI_API_KEY", {ImportStatus::Kind::Imported, {}}, "~/.bashrc"}));
  EXPECT_EQ(wait(vault->get("GEMINI_API_KEY")).value(), "from-bashrc");
  // Importing again replaces the stored value.
  auto replaced = wait(import_found(*vault, "GEMINI_API_KEY", {{"~/.profile", "newer"}}));
  EXPECT_EQ(replaced.status.kind, ImportStatus::Kind::Imported);
  EXPECT_EQ(wait(vault->get("GEMINI_API_KEY")).value(), "newer");
  EXPECT_EQ(wait(vault->list()).value(), std::vector<std::string>{"GEMINI_API_KEY"});
  auto missing = wait(import_found(*vault, "NOWHERE", {}));
  EXPECT_EQ(to_json(missing).dump(), R"({"name":"NOWHERE","status":{"kind":"not_found"}})");
}

// The commands through the dispatcher, with the vault chosen as start-up
// chooses it.
void commands_through_the_dispatcher() {
  delete_items_with({{"service", kServiceAttribute}});
  auto host = std::make_shared<holvik::testing::RecordingHost>();
  shell::AppHandle app(host);
  app.manage(std::make_shared<VaultState>(pick_vault_with_timeout()));
  auto call = [&](const std::string& name, Json args) {
    auto responder = std::make_shared<holvik::testing::RecordingResponder>();
    shell::Invocation inv{name, std::move(args), false, app, responder};
    EXPECT_TRUE(commands::invoke_handler(inv));
    EXPECT_TRUE(responder->wait(60s)) << name;
    return std::make_pair(responder->ok(), responder->value());
  };
  EXPECT_EQ(call("vault_backend", Json::object()), std::make_pair(true, Json("secret_service")));
  EXPECT_EQ(call("vault_probe", Json::object()),
            std::make_pair(true, Json("secret-service ✓ (libsecret over D-Bus)")));
  EXPECT_EQ(call("vault_put", {{"key", "K"}, {"value", "v"}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(call("vault_put", {{"key", "K"}, {"value", "w"}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(call("vault_list", Json::object()), std::make_pair(true, Json::array({"K"})));
  EXPECT_EQ(call("vault_delete", {{"key", "K"}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(call("vault_delete", {{"key", "K"}}), std::make_pair(false, Json("key not found: K")));
  EXPECT_EQ(call("vault_list", Json::object()), std::make_pair(true, Json::array()));
}

// The whole import through the dispatcher, from start-up files in the
// scenario's own HOME.
void credentials_import_from_shell_startup_files() {
  delete_items_with({{"service", kServiceAttribute}});
  const std::filesystem::path home = util::env_or_empty("HOME");
  holvik::testing::write_all(home / ".bashrc", "# fixture\nexport OPENAI_API_KEY=\"sk-from-bashrc\"\n");
  holvik::testing::write_all(home / ".zshrc", "OPENAI_API_KEY='sk-from-zshrc'\n");
  auto loaded = state::AppState::load();
  ASSERT_TRUE(loaded.ok());
  auto app_state = std::make_shared<state::AppState>(std::move(loaded).value());
  ASSERT_FALSE(find_credential_values("OPENAI_API_KEY", profile::load_all(app_state->config_dir())).empty());

  auto host = std::make_shared<holvik::testing::RecordingHost>();
  shell::AppHandle app(host);
  app.manage(app_state);
  app.manage(std::make_shared<VaultState>(pick_vault_with_timeout()));
  auto responder = std::make_shared<holvik::testing::RecordingResponder>();
  shell::Invocation inv{"credentials_import", {{"names", {"OPENAI_API_KEY", "NOT_DECLARED_ANYWHERE"}}}, false, app,
                        responder};
  ASSERT_TRUE(commands::invoke_handler(inv));
  ASSERT_TRUE(responder->wait(60s));
  EXPECT_TRUE(responder->ok());
  EXPECT_EQ(responder->value().dump(),
            R"([{"name":"OPENAI_API_KEY","status":{"kind":"imported"},"source_path":"~/.bashrc"},)"
            R"({"name":"NOT_DECLARED_ANYWHERE","status":{"kind":"not_found"}}])");
  auto vault = app.try_state<VaultState>()->vault;
  EXPECT_EQ(wait(vault->get("OPENAI_API_KEY")).value(), "sk-from-bashrc");
  // Nothing is removed from the file the value came from.
  EXPECT_NE(holvik::testing::read_all(home / ".bashrc").find("sk-from-bashrc"), std::string::npos);
}

// The start-up hook registers the vault it picked (the scenario's own
// XDG_CONFIG_HOME keeps the state files private).
void setup_registers_the_picked_vault() {
  auto host = std::make_shared<holvik::testing::RecordingHost>();
  shell::AppHandle app(host);
  auto result = app::setup(app);
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto state = app.try_state<VaultState>();
  ASSERT_TRUE(state);
  const bool keyring = testing::current_scenario() == "keyring";
  EXPECT_EQ(state->backend, keyring ? VaultBackend::SecretService : VaultBackend::PortableUnavailable);
  EXPECT_EQ(state->vault->store.has_value(), keyring);
}

// ---- Scenario "locked": the default collection is locked and no prompter
// can answer (no display, nothing activatable) ----

// gnome-keyring's in-memory "session" collection needs no password, so it
// stays unlocked beside the locked login collection.
constexpr const char* kSessionCollection = "/org/freedesktop/secrets/collection/session";

void locked_items_fail_and_unlocked_ones_are_preferred() {
  auto vault = connected_vault();
  ASSERT_TRUE(wait(vault->put("LOCKED_KEY", "hidden-value-123")).ok());
  ASSERT_TRUE(wait(vault->put("BOTH", "login-copy")).ok());
  store_foreign({{"service", kServiceAttribute}, {"key", "BOTH"}}, "session-copy", "text/plain", kSessionCollection);
  for (const char* n : {"1", "2"})
    store_foreign({{"service", kServiceAttribute}, {"key", "TWICE"}, {"n", n}}, "t", "text/plain", kSessionCollection);
  lock_default_collection();

  // The unlocked item is read; an Unlock would have met the dismissed prompt.
  EXPECT_EQ(wait(vault->get("BOTH")).value(), "session-copy");
  auto got = wait(vault->get("LOCKED_KEY"));
  EXPECT_EQ(failure_text(got), "vault backend error: unlock: SS error: prompt dismissed");
  EXPECT_EQ(failure_text(got).find("hidden-value"), std::string::npos);
  // A key without any item is still plainly absent.
  EXPECT_EQ(wait(vault->get("NO_SUCH_KEY")).value(), std::nullopt);
  // Listing reads attributes only: no unlock, no prompt, each name once.
  EXPECT_EQ(wait(vault->list()).value(), (std::vector<std::string>{"BOTH", "LOCKED_KEY", "TWICE"}));

  // Unlocked items go first; the locked one stops the delete and stays.
  const std::string locked_text = "vault backend error: item delete: SS Error: object locked";
  EXPECT_EQ(failure_text(wait(vault->remove("BOTH"))), locked_text);
  EXPECT_EQ(paths_with({{"service", kServiceAttribute}, {"key", "BOTH"}}).size(), 1u);
  EXPECT_EQ(failure_text(wait(vault->remove("BOTH"))), locked_text);
  EXPECT_EQ(failure_text(wait(vault->remove("LOCKED_KEY"))), locked_text);
  EXPECT_EQ(paths_with({{"service", kServiceAttribute}, {"key", "LOCKED_KEY"}}).size(), 1u);
  ASSERT_TRUE(wait(vault->remove("TWICE")).ok());
  EXPECT_EQ(paths_with({{"service", kServiceAttribute}, {"key", "TWICE"}}).size(), 0u);
}

// ---- Scenario "nodefault": the service has no "default" alias ----

void no_default_collection_fails_put_only() {
  auto vault = connected_vault();
  ASSERT_TRUE(wait(vault->put("KEPT", "kept-value")).ok());
  SecretService* service = direct_service();
  GError* error = nullptr;
  ASSERT_TRUE(secret_service_set_alias_to_dbus_path_sync(service, "default", nullptr, nullptr, &error))
      << (error ? error->message : "");
  g_object_unref(service);

  auto put = wait(vault->put("NEW", "TOPSECRET-4711"));
  std::string text = failure_text(put);
  EXPECT_EQ(text, "vault backend error: get_default_collection: SS error: result not returned from SS API");
  EXPECT_EQ(text.find("TOPSECRET"), std::string::npos);
  EXPECT_EQ(wait(vault->get("KEPT")).value(), "kept-value");
  EXPECT_EQ(wait(vault->list()).value(), std::vector<std::string>{"KEPT"});
  EXPECT_EQ(failure_text(wait(vault->remove("NEW"))), "key not found: NEW");
  ASSERT_TRUE(wait(vault->remove("KEPT")).ok());
}

// ---- Scenarios with a stand-in on the bus instead of a Secret Service ----

// Owns org.freedesktop.secrets on a private connection. Method calls to it
// are consumed by a filter on GDBus's own thread: dropped (a service that
// never answers) or answered as a service that supports only plain sessions.
class StandInService {
 public:
  enum class Mode { Silent, PlainOnly };
  explicit StandInService(Mode mode) : mode_(mode) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_TRUE(address) << (error ? error->message : "");
    connection_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    EXPECT_TRUE(connection_) << (error ? error->message : "");
    g_dbus_connection_add_filter(connection_, &StandInService::filter, this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    EXPECT_TRUE(reply) << (error ? error->message : "");
    if (reply) g_variant_unref(reply);
  }
  ~StandInService() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  std::vector<std::string> algorithms_asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer self_ptr) {
    auto* self = static_cast<StandInService*>(self_ptr);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    if (g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0) return message;
    if (self->mode_ == Mode::Silent) {
      g_object_unref(message);
      return nullptr;
    }
    GDBusMessage* reply = nullptr;
    const gchar* member = g_dbus_message_get_member(message);
    if (g_strcmp0(member, "GetAll") == 0) {
      reply = g_dbus_message_new_method_reply(message);
      g_dbus_message_set_body(reply, g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    } else if (g_strcmp0(member, "OpenSession") == 0) {
      const gchar* algorithm = nullptr;
      GVariant* input = nullptr;
      g_variant_get(g_dbus_message_get_body(message), "(&sv)", &algorithm, &input);
      {
        std::lock_guard lock(self->mutex_);
        self->asked_.emplace_back(algorithm);
      }
      if (g_strcmp0(algorithm, "plain") == 0) {
        reply = g_dbus_message_new_method_reply(message);
        g_dbus_message_set_body(reply, g_variant_new("(vo)", g_variant_new_string(""),
                                                     "/org/freedesktop/secrets/session/s1"));
      } else {
        reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.NotSupported",
                                                "algorithm not supported");
      }
      g_variant_unref(input);
    } else {
      reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.UnknownMethod", "no");
    }
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    return nullptr;
  }

  Mode mode_;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

// Picks as start-up does; expects the vault without a store and answers how
// long the pick took.
std::chrono::steady_clock::duration pick_expecting_portable() {
  auto start = std::chrono::steady_clock::now();
  VaultState state = pick_vault_with_timeout();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(state.backend, VaultBackend::PortableUnavailable);
  EXPECT_FALSE(state.vault->store.has_value());
  return took;
}

void no_secret_service_gives_portable_at_once() {
  EXPECT_LT(pick_expecting_portable(), 2s);
  auto connected = wait(SecretServiceVault::connect());
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().rfind("connect: ", 0), 0u) << connected.error();
}

void silent_service_gives_portable_within_the_limit() {
  StandInService silent(StandInService::Mode::Silent);
  auto took = pick_expecting_portable();
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4s);
  // Cancelling ends a pending connect at once, not after GDBus's 25 s
  // call time-out.
  GCancellable* cancel = g_cancellable_new();
  // The thread holds its own reference: the connect may end before it runs.
  std::thread([cancel = G_CANCELLABLE(g_object_ref(cancel))] {
    std::this_thread::sleep_for(300ms);
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
  }).detach();
  auto start = std::chrono::steady_clock::now();
  auto connected = wait(SecretServiceVault::connect(cancel));
  EXPECT_FALSE(connected.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  g_object_unref(cancel);
}

void plain_only_service_is_refused() {
  StandInService plain(StandInService::Mode::PlainOnly);
  auto connected = wait(SecretServiceVault::connect());
  ASSERT_FALSE(connected.ok());
  EXPECT_NE(connected.error().find("refusing a session with algorithm \"plain\""), std::string::npos)
      << connected.error();
  // libsecret asked for the encrypted session first and fell back by itself.
  auto asked = plain.algorithms_asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), kSessionAlgorithm);
  EXPECT_EQ(pick_vault_with_timeout().backend, VaultBackend::PortableUnavailable);
}

const bool kRegistered = testing::register_live_cases({
    {"keyring", "RoundTripReplaceListDelete", round_trip_replace_list_delete},
    {"keyring", "ItemLayoutAndOnlyOwnItems", item_layout_and_only_own_items},
    {"keyring", "NonUtf8SecretFailsTheUtf8Step", non_utf8_secret_fails_the_utf8_step},
    {"keyring", "OverlappingOperationsShareTheSession", overlapping_operations_share_the_session},
    {"keyring", "ImportStoresTheFirstValueFound", import_stores_the_first_value_found},
    {"keyring", "CommandsThroughTheDispatcher", commands_through_the_dispatcher},
    {"keyring", "CredentialsImportFromShellStartupFiles", credentials_import_from_shell_startup_files},
    {"keyring", "SetupRegistersThePickedVault", setup_registers_the_picked_vault},
    {"locked", "LockedItemsFailAndUnlockedOnesArePreferred", locked_items_fail_and_unlocked_ones_are_preferred},
    {"nodefault", "NoDefaultCollectionFailsPutOnly", no_default_collection_fails_put_only},
    {"noservice", "NoSecretServiceGivesPortableAtOnce", no_secret_service_gives_portable_at_once},
    {"noservice", "SetupRegistersThePickedVault", setup_registers_the_picked_vault},
    {"silent", "SilentServiceGivesPortableWithinTheLimit", silent_service_gives_portable_within_the_limit},
    {"plainonly", "PlainOnlyServiceIsRefused", plain_only_service_is_refused},
});

// ---- The launchers, run by the ordinary test process ----

TEST(VaultOnRealKeyring, Operations) { testing::run_scenario("keyring", true); }
TEST(VaultOnRealKeyring, LockedCollectionWithDismissedPrompt) { testing::run_scenario("locked", true); }
TEST(VaultOnRealKeyring, NoDefaultCollection) { testing::run_scenario("nodefault", true); }
TEST(VaultWithoutSecretService, BusWithoutServiceGivesPortable) { testing::run_scenario("noservice", false); }
TEST(VaultWithoutSecretService, SilentServiceTimesOut) { testing::run_scenario("silent", false); }
TEST(VaultWithoutSecretService, PlainSessionIsRefused) { testing::run_scenario("plainonly", false); }

}  // namespace
}  // namespace holvik::vault
