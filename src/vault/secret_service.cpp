// Each operation is a short sequence of Secret Service calls made one after
// another. Every call starts on the vault's GLib thread (secret_loop) and the
// awaiting task resumes with a plain C++ value: no GLib object is used off
// that thread.
//
// GCC 12 may destroy temporaries of a full-expression that contains co_await
// twice (seen with lambdas holding reference-counted captures); every
// awaitable is therefore built in a statement of its own and awaited by name.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "vault/secret_service.hpp"

#include <libsecret/secret.h>

#include <functional>
#include <set>

#include "util/format.hpp"
#include "util/text.hpp"
#include "vault/secret_loop.hpp"

namespace holvik::vault {

// The connected service proxy with its open session. Released on the loop
// thread, where every call on it was made.
struct SecretServiceVault::Client {
  // An owned reference, set once by connect and given up by the destructor.
  SecretService* service = nullptr;
  Client() = default;
  // A copy would drop the same reference twice; tasks share the client through ClientPtr instead.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // The last ClientPtr may go away on another thread, so the unref is posted. The job captures the
  // raw pointer and not this, because the Client no longer exists when the job runs.
  ~Client() {
    if (!service) return;
    secret_loop::post([service = service] { g_object_unref(service); });
  }
};

namespace {

using ClientPtr = std::shared_ptr<SecretServiceVault::Client>;

// Causes for outcomes that arrive without a GError. lock_state compares the alias step's cause
// with kNoResult to tell a missing default collection from a failed call, so that text must not be
// reused for other alias failures.
constexpr const char* kNoResult = "SS error: result not returned from SS API";
constexpr const char* kDismissed = "SS error: prompt dismissed";
constexpr const char* kObjectLocked = "SS Error: object locked";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";

// A step's outcome: its value, or the cause of its failure.
template <class T>
using Step = util::Result<T, std::string>;

// Accepts a null error or message, so that a failure without details still yields a cause.
std::string error_text(const GError* error) {
  return error && error->message ? error->message : "unknown error";
}

// The state of one call in flight: where its outcome goes and how to read it. gcall allocates it
// and on_ready frees it. The finish closure also holds the captured client or cancellable, which
// keeps that object alive until the call completes.
template <class T>
struct Pending {
  secret_loop::Done<Step<T>> done;
  std::function<Step<T>(GAsyncResult*)> finish;
};

// The completion callback behind gcall. GIO invokes it in the main context where the call was
// started, which is the loop thread's, so finish may use GLib objects. What goes to done must be
// plain data, or a ClientPtr that is used again on the loop thread.
template <class T>
void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  // Takes ownership back first, so the block is freed on return.
  std::unique_ptr<Pending<T>> pending(static_cast<Pending<T>*>(data));
  pending->done(pending->finish(result));
}

// One asynchronous GLib call: `launch(callback, data)` starts it on the loop
// thread, `finish(result)` turns its completion into a Step.
template <class T, class Launch, class Finish>
asio::awaitable<Step<T>> gcall(Launch launch, Finish finish) {
  // The job ends once the call is started, and the loop thread is free while a prompt is open.
  // Calls of different tasks can therefore interleave, and state seen in one step may have changed
  // by the next.
  return secret_loop::call<Step<T>>([launch = std::move(launch), finish = std::move(finish)](
                                        secret_loop::Done<Step<T>> done) mutable {
    // A bare new because ownership travels through GLib's user data pointer.
    auto* pending = new Pending<T>{std::move(done), std::move(finish)};
    launch(&on_ready<T>, static_cast<gpointer>(pending));
  });
}

// Copies a null-terminated array of strings; a null array gives an empty list.
std::vector<std::string> strv_list(const gchar* const* strv) {
  std::vector<std::string> out;
  for (const gchar* const* p = strv; p && *p; ++p) out.emplace_back(*p);
  return out;
}

// {"service": ours} and, when given, {"key": key}.
GHashTable* vault_attributes(const std::optional<std::string>& key) {
  // The table frees keys and values with g_free, so whatever is inserted must be a GLib
  // allocation, hence g_strdup even for literals.
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strdup(kServiceAttribute));
  // c_str() ends at the first NUL; get and remove run refuse_bad_key before they search. Without a
  // key the table matches all items of the service.
  if (key) g_hash_table_insert(table, g_strdup("key"), g_strdup(key->c_str()));
  return table;
}

// Object paths of matching items, split by their lock state at the time of the search. The split
// can go stale, which is why remove reads Locked again.
struct Paths {
  std::vector<std::string> unlocked, locked;
  bool empty() const { return unlocked.empty() && locked.empty(); }
  std::vector<std::string> all() const {
    std::vector<std::string> out = unlocked;
    out.insert(out.end(), locked.begin(), locked.end());
    return out;
  }
};

// Finds items by attributes and returns their paths without unlocking anything. The first nullptr
// in the call is the schema, so the given attributes alone decide the match.
asio::awaitable<Step<Paths>> search(ClientPtr c, std::optional<std::string> key) {
  return gcall<Paths>(
      [c, key](GAsyncReadyCallback cb, gpointer data) {
        g_autoptr(GHashTable) attributes = vault_attributes(key);
        secret_service_search_for_dbus_paths(c->service, nullptr, attributes, nullptr, cb, data);
      },
      [c](GAsyncResult* result) -> Step<Paths> {
        g_auto(GStrv) unlocked = nullptr;
        g_auto(GStrv) locked = nullptr;
        g_autoptr(GError) error = nullptr;
        if (!secret_service_search_for_dbus_paths_finish(c->service, result, &unlocked, &locked, &error))
          return util::err(error_text(error));
        // strv_list copies the strings before both arrays are freed at the end of this scope.
        return Paths{strv_list(unlocked), strv_list(locked)};
      });
}

// libsecret runs the unlock prompt itself; a dismissed prompt comes back as
// nothing unlocked with no error.
asio::awaitable<Step<void>> unlock_object(ClientPtr c, std::string path) {
  auto counted_op = gcall<int>(
      [c, path](GAsyncReadyCallback cb, gpointer data) {
        const gchar* paths[] = {path.c_str(), nullptr};
        secret_service_unlock_dbus_paths(c->service, paths, nullptr, cb, data);
      },
      [c](GAsyncResult* result) -> Step<int> {
        g_autoptr(GError) error = nullptr;
        g_auto(GStrv) unlocked = nullptr;
        int count = secret_service_unlock_dbus_paths_finish(c->service, result, &unlocked, &error);
        // Tested before the count is used, so that a failed call is not taken for a dismissed
        // prompt.
        if (error) return util::err(error_text(error));
        return count;
      });
  auto counted = co_await std::move(counted_op);
  if (!counted.ok()) co_return util::err(counted.error());
  // One path was asked for, so 1 means it was unlocked and 0 that it was not.
  if (counted.value() < 1) co_return util::err(kDismissed);
  co_return Step<void>{};
}

// The secret's bytes. A read that yields nothing without an error (libsecret
// does that for a locked item) is a failure: the value was not read.
asio::awaitable<Step<std::string>> get_secret(ClientPtr c, std::string path) {
  return gcall<std::string>(
      [c, path](GAsyncReadyCallback cb, gpointer data) {
        secret_service_get_secret_for_dbus_path(c->service, path.c_str(), nullptr, cb, data);
      },
      [c](GAsyncResult* result) -> Step<std::string> {
        g_autoptr(GError) error = nullptr;
        g_autoptr(SecretValue) value = secret_service_get_secret_for_dbus_path_finish(c->service, result, &error);
        // Both a failed call and an empty read give no value; this test keeps the service's own
        // message for the first.
        if (error) return util::err(error_text(error));
        if (!value) return util::err(kNoResult);
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The explicit length keeps NUL bytes inside the secret. The copy has to be made here
        // because bytes belongs to value, which is released on return.
        return std::string(bytes, length);
      });
}

// Finds the collection that new items go to. put, unlock and lock_state read the alias again on
// each call, so a changed default takes effect without a new connection.
asio::awaitable<Step<std::string>> read_default_alias(ClientPtr c) {
  return gcall<std::string>(
      [c](GAsyncReadyCallback cb, gpointer data) {
        secret_service_read_alias_dbus_path(c->service, "default", nullptr, cb, data);
      },
      [c](GAsyncResult* result) -> Step<std::string> {
        g_autoptr(GError) error = nullptr;
        g_autofree gchar* path = secret_service_read_alias_dbus_path_finish(c->service, result, &error);
        if (error) return util::err(error_text(error));
        // libsecret reports the service's "/" (no such alias) as no path.
        if (!path || std::string_view(path) == "/") return util::err(kNoResult);
        return std::string(path);
      });
}

// Stores the secret under the attributes that search looks for. The replace flag makes the service
// overwrite an item with the same attributes instead of adding a second one.
asio::awaitable<Step<void>> create_item(ClientPtr c, std::string collection, std::string key, std::string secret) {
  auto created_op = gcall<std::string>(
      [c, collection, key, secret](GAsyncReadyCallback cb, gpointer data) {
        // The property names are literals and have no free function; the values are variant
        // references that the table releases.
        g_autoptr(GHashTable) properties =
            g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        // These two pairs must match those in vault_attributes, or the stored item could not be
        // found again.
        g_variant_builder_add(&attributes, "{ss}", "service", kServiceAttribute);
        g_variant_builder_add(&attributes, "{ss}", "key", key.c_str());
        // The label is for display; lookups here go by attributes. g_variant_new_string requires
        // UTF-8, which put has checked for the key.
        g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                            g_variant_ref_sink(g_variant_new_string(item_label(key).c_str())));
        // g_variant_builder_end returns a floating reference; sinking it gives the table a
        // reference of its own to release.
        g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                            g_variant_ref_sink(g_variant_builder_end(&attributes)));
        // The size is passed because a length of -1 would make libsecret stop at the first NUL.
        g_autoptr(SecretValue) value =
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType);
        secret_service_create_item_dbus_path(c->service, collection.c_str(), properties, value,
                                             SECRET_ITEM_CREATE_REPLACE, nullptr, cb, data);
      },
      [c](GAsyncResult* result) -> Step<std::string> {
        g_autoptr(GError) error = nullptr;
        g_autofree gchar* path = secret_service_create_item_dbus_path_finish(c->service, result, &error);
        if (error) return util::err(error_text(error));
        // No path and no error is reported as a dismissed prompt.
        if (!path) return util::err(kDismissed);
        return std::string(path);
      });
  auto created = co_await std::move(created_op);
  // The new item's path is dropped, since later operations search for the item again.
  if (!created.ok()) co_return util::err(created.error());
  co_return Step<void>{};
}

// One property of an item, read through org.freedesktop.DBus.Properties on
// the service's own connection (readable without unlocking); `parse` turns
// the value into T on the loop thread.
template <class T>
asio::awaitable<Step<T>> item_property(ClientPtr c, std::string path, const char* name,
                                       Step<T> (*parse)(GVariant*), const char* interface = kItemInterface) {
  // path may name an item or a collection, as long as interface matches it. name and interface are
  // kept as bare pointers and used after this function has returned, so they need static lifetime;
  // the callers pass literals and constants.
  return gcall<T>(
      [c, path, name, interface](GAsyncReadyCallback cb, gpointer data) {
        GDBusProxy* proxy = G_DBUS_PROXY(c->service);
        // The expected reply type "(v)" makes GDBus fail the call on any other shape, so the
        // unpacking below can rely on it. A timeout of -1 selects GDBus's default.
        g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.c_str(),
                               "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, cb, data);
      },
      [c, name, parse](GAsyncResult* result) -> Step<T> {
        g_autoptr(GError) error = nullptr;
        GDBusProxy* proxy = G_DBUS_PROXY(c->service);
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(g_dbus_proxy_get_connection(proxy), result, &error);
        if (!reply) return util::err(error_text(error));
        g_autoptr(GVariant) value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // value and reply are released when this scope ends, so parse must copy what it returns.
        return parse(value);
      });
}

// The item's "key" attribute, or nothing when it has none.
Step<std::optional<std::string>> parse_key_attribute(GVariant* attributes) {
  if (!g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}")))
    return util::err("the item's Attributes are not a string map");
  const gchar* found = nullptr;
  // "&s" borrows the string from the variant, and the return below copies it. A missing key is a
  // success without a value: list skips such an item and lock_state counts it if it is locked.
  if (!g_variant_lookup(attributes, "key", "&s", &found)) return std::optional<std::string>{};
  return std::optional<std::string>(found);
}

// Used for items and for collections, which both have a boolean Locked property.
Step<bool> parse_locked(GVariant* value) {
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return util::err("the item's Locked is not a boolean");
  return g_variant_get_boolean(value) != FALSE;
}

Step<std::string> parse_label(GVariant* value) {
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return util::err("the collection's Label is not a string");
  return std::string(g_variant_get_string(value, nullptr));
}

// Three outcomes are kept apart: a GError is a failure with its message, FALSE without an error
// counts as a dismissed prompt, and TRUE means the item was deleted.
asio::awaitable<Step<void>> delete_item(ClientPtr c, std::string path) {
  auto deleted_op = gcall<bool>(
      [c, path](GAsyncReadyCallback cb, gpointer data) {
        secret_service_delete_item_dbus_path(c->service, path.c_str(), nullptr, cb, data);
      },
      [c](GAsyncResult* result) -> Step<bool> {
        g_autoptr(GError) error = nullptr;
        gboolean ok = secret_service_delete_item_dbus_path_finish(c->service, result, &error);
        if (error) return util::err(error_text(error));
        return ok != FALSE;
      });
  auto deleted = co_await std::move(deleted_op);
  if (!deleted.ok()) co_return util::err(deleted.error());
  if (!deleted.value()) co_return util::err(kDismissed);
  co_return Step<void>{};
}

// Puts the failed step in front of the cause: a dismissed unlock gives "unlock: SS error: prompt
// dismissed".
VaultError backend(std::string_view step, const std::string& cause) {
  return VaultError::backend(util::format("{}: {}", step, cause));
}

// A key travels as a D-Bus string, which must be UTF-8 and ends at a NUL:
// such a key would be rejected by the bus library or silently become a
// shorter key that reads or overwrites another key's item. Keys come from
// the page, from profiles (YAML) and from credential names.
std::optional<VaultError> refuse_bad_key(std::string_view step, std::string_view key) {
  // Needs its own test because NUL is valid UTF-8 and would pass the check below.
  if (key.find('\0') != std::string_view::npos)
    return backend(step, "the key contains a NUL character, which a D-Bus string cannot carry");
  if (!util::is_valid_utf8(key)) return backend(step, "the key is not valid UTF-8");
  return std::nullopt;
}

// Holds one reference per copy, so the closures in connect keep the cancellable alive even if the
// caller drops its own. A null pointer is accepted and means the call cannot be cancelled.
struct CancellableRef {
  GCancellable* cancel;
  explicit CancellableRef(GCancellable* c) : cancel(c ? G_CANCELLABLE(g_object_ref(c)) : nullptr) {}
  // std::function requires copyable captures, so a copy takes its own reference to balance the
  // unref in its destructor.
  CancellableRef(const CancellableRef& o) : CancellableRef(o.cancel) {}
  CancellableRef& operator=(const CancellableRef&) = delete;
  ~CancellableRef() {
    if (cancel) g_object_unref(cancel);
  }
};

}  // namespace

// Key "A" gives "holvik · A".
std::string item_label(std::string_view key) { return util::format("holvik · {}", key); }

// Opens the service and its session in one call, then accepts the client only if the session is
// encrypted as required. cancel covers this step alone; the later calls pass no cancellable.
asio::awaitable<util::Result<SecretServiceVault, std::string>> SecretServiceVault::connect(GCancellable* cancel) {
  CancellableRef held(cancel);
  auto opened_op = gcall<ClientPtr>(
      [held](GAsyncReadyCallback cb, gpointer data) {
        // The flag makes libsecret negotiate the session during the open, so its algorithm can be
        // inspected as soon as the call finishes.
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, held.cancel, cb, data);
      },
      [held](GAsyncResult* result) -> Step<ClientPtr> {
        g_autoptr(GError) error = nullptr;
        SecretService* service = secret_service_open_finish(result, &error);
        if (!service) return util::err(error_text(error));
        // The client takes over the reference before the session is checked, so a refusal below
        // releases the service through the destructor.
        auto client = std::make_shared<Client>();
        client->service = service;
        // libsecret falls back to a plain session when the service refuses
        // the encrypted one; secrets would then cross the bus in the clear.
        const gchar* algorithm = secret_service_get_session_algorithms(service);
        // Tested first because a string_view must not be built from a null pointer.
        if (!algorithm) return util::err("no session was opened");
        if (std::string_view(algorithm) != kSessionAlgorithm)
          return util::err(util::format("refusing a session with algorithm \"{}\"; only {} is accepted",
                                        algorithm, kSessionAlgorithm));
        return client;
      });
  auto opened = co_await std::move(opened_op);
  if (!opened.ok()) co_return util::err(util::format("connect: {}", opened.error()));
  co_return SecretServiceVault(std::move(opened).value());
}

asio::awaitable<VaultResult<std::optional<std::string>>> SecretServiceVault::get(std::string key) const {
  // Refused before the search, which would otherwise look up the part of the key before a NUL.
  if (auto refused = refuse_bad_key("get search", key)) co_return util::Err{std::move(*refused)};
  // The coroutine's own reference: past this line the method no longer uses the vault object,
  // which may go away while a call is pending. The awaitable starts when awaited, so the vault
  // must exist until then.
  ClientPtr c = client_;
  auto search_op = search(c, key);
  auto found = co_await std::move(search_op);
  if (!found.ok()) co_return util::Err{backend("get search", found.error())};
  const Paths& paths = found.value();
  // No match is a success without a value, not an error.
  if (paths.empty()) co_return std::optional<std::string>{};
  // An unlocked match is preferred, which avoids a prompt. With several matches the first one
  // listed is read.
  std::string path = paths.unlocked.empty() ? paths.locked.front() : paths.unlocked.front();
  if (paths.unlocked.empty()) {
    auto unlock_op = unlock_object(c, path);
    auto unlocked = co_await std::move(unlock_op);
    if (!unlocked.ok()) co_return util::Err{backend("unlock", unlocked.error())};
  }
  auto read_op = get_secret(c, path);
  auto secret = co_await std::move(read_op);
  if (!secret.ok()) co_return util::Err{backend("get_secret", secret.error())};
  // Replacing bad bytes would return a different secret, so the read fails instead.
  if (!util::is_valid_utf8(secret.value()))
    co_return util::Err{backend("utf8", "the stored secret is not valid UTF-8")};
  co_return std::optional<std::string>(std::move(secret).value());
}

asio::awaitable<VaultResult<void>> SecretServiceVault::put(std::string key, std::string value) const {
  if (auto refused = refuse_bad_key("create_item", key)) co_return util::Err{std::move(*refused)};
  ClientPtr c = client_;
  // The item needs a collection to go into. Without a default one the call fails here, and no
  // collection is created.
  auto alias_op = read_default_alias(c);
  auto collection = co_await std::move(alias_op);
  if (!collection.ok()) co_return util::Err{backend("get_default_collection", collection.error())};
  auto create_op = create_item(c, collection.value(), std::move(key), std::move(value));
  auto created = co_await std::move(create_op);
  if (!created.ok()) co_return util::Err{backend("create_item", created.error())};
  co_return VaultResult<void>{};
}

asio::awaitable<VaultResult<std::vector<std::string>>> SecretServiceVault::list() const {
  ClientPtr c = client_;
  auto search_op = search(c, std::nullopt);
  auto found = co_await std::move(search_op);
  if (!found.ok()) co_return util::Err{backend("list search", found.error())};
  std::set<std::string> keys;  // std::string orders bytes as unsigned, like memcmp
  // all() returns a new vector, which the range-for keeps alive across the awaits in its body.
  for (const std::string& path : found.value().all()) {
    auto read_op = item_property(c, path, "Attributes", &parse_key_attribute);
    auto key = co_await std::move(read_op);
    // One unreadable item fails the whole call, so a partial list is never returned as complete.
    if (!key.ok()) co_return util::Err{backend("get_attributes", key.error())};
    // Several items may carry the same key; the set keeps it once. Items without a readable key
    // are left out.
    if (key.value()) keys.insert(std::move(*key.value()));
  }
  co_return std::vector<std::string>(keys.begin(), keys.end());
}

asio::awaitable<VaultResult<void>> SecretServiceVault::remove(std::string key) const {
  if (auto refused = refuse_bad_key("delete search", key)) co_return util::Err{std::move(*refused)};
  ClientPtr c = client_;
  auto search_op = search(c, key);
  auto found = co_await std::move(search_op);
  if (!found.ok()) co_return util::Err{backend("delete search", found.error())};
  if (found.value().empty()) co_return util::Err{VaultError::not_found(std::move(key))};
  // Deletion stops at the first failure and is not rolled back: with items A and B where B is
  // locked, A is gone when the error is returned.
  for (const std::string& path : found.value().all()) {
    // Read anew, since the lock state may have changed since the search or during an earlier
    // deletion.
    auto locked_op = item_property(c, path, "Locked", &parse_locked);
    auto locked = co_await std::move(locked_op);
    if (!locked.ok()) co_return util::Err{backend("item delete", locked.error())};
    // Unlike get, this method does not unlock: a locked item ends the call.
    if (locked.value()) co_return util::Err{backend("item delete", kObjectLocked)};
    auto delete_op = delete_item(c, path);
    auto deleted = co_await std::move(delete_op);
    if (!deleted.ok()) co_return util::Err{backend("item delete", deleted.error())};
  }
  co_return VaultResult<void>{};
}

asio::awaitable<VaultResult<LockState>> SecretServiceVault::lock_state() const {
  ClientPtr c = client_;
  LockState out;
  auto alias_op = read_default_alias(c);
  auto collection = co_await std::move(alias_op);
  // No default collection: nothing to unlock; put says why it cannot store.
  if (collection.ok()) {
    // Collections have their own interface name, so the default for items must be overridden here
    // and for the label.
    auto locked_op = item_property(c, collection.value(), "Locked", &parse_locked, kCollectionInterface);
    auto locked = co_await std::move(locked_op);
    if (!locked.ok()) co_return util::Err{backend("collection locked", locked.error())};
    out.locked = locked.value();
    auto label_op = item_property(c, collection.value(), "Label", &parse_label, kCollectionInterface);
    auto label = co_await std::move(label_op);
    if (!label.ok()) co_return util::Err{backend("collection label", label.error())};
    // Invalid bytes in the label are replaced and do not fail the call.
    out.collection = util::lossy_utf8(label.value());
  } else if (collection.error() != kNoResult) {
    // Any other cause means the alias could not be read. With kNoResult, locked stays false and
    // the label stays empty, and the count below still runs.
    co_return util::Err{backend("get_default_collection", collection.error())};
  }
  // Ours by the service attribute the search matched (a locked keyring
  // matches it hashed); unnamed when its "key" cannot be read.
  auto search_op = search(c, std::nullopt);
  auto found = co_await std::move(search_op);
  if (!found.ok()) co_return util::Err{backend("list search", found.error())};
  // Unlocked items are not counted. Three locked items of which one still shows its key give
  // hidden_keys 2.
  for (const std::string& path : found.value().locked) {
    auto read_op = item_property(c, path, "Attributes", &parse_key_attribute);
    auto key = co_await std::move(read_op);
    if (!key.ok()) co_return util::Err{backend("get_attributes", key.error())};
    if (!key.value()) ++out.hidden_keys;
  }
  co_return out;
}

asio::awaitable<VaultResult<void>> SecretServiceVault::unlock() const {
  ClientPtr c = client_;
  auto alias_op = read_default_alias(c);
  auto collection = co_await std::move(alias_op);
  // A missing default collection is a failure here, unlike in lock_state, because there is nothing
  // to unlock.
  if (!collection.ok()) co_return util::Err{backend("get_default_collection", collection.error())};
  // The helper get uses for an item, given the collection's path here.
  auto unlock_op = unlock_object(c, collection.value());
  auto unlocked = co_await std::move(unlock_op);
  if (!unlocked.ok()) co_return util::Err{backend("unlock", unlocked.error())};
  co_return VaultResult<void>{};
}

}  // namespace holvik::vault
