#include "discovery/secret_probe.hpp"

#include <libsecret/secret.h>

#include "util/format.hpp"

namespace holvik::discovery {
namespace {

constexpr const char* kEncryptedSession = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// Runs one asynchronous libsecret call to its end on the private context.
// The call always finishes: when the cancellable fires, with a cancelled
// error.
class Waiter {
 public:
  explicit Waiter(GMainContext* context) : context_(context) {}
  static void done(GObject*, GAsyncResult* result, gpointer self) {
    auto* w = static_cast<Waiter*>(self);
    w->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }
  GAsyncResult* wait() {
    while (!result_) g_main_context_iteration(context_, TRUE);
    return result_;
  }
  ~Waiter() {
    if (result_) g_object_unref(result_);
  }

 private:
  GMainContext* context_;
  GAsyncResult* result_ = nullptr;
};

gboolean fire(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

// True when at least one item, locked or not, has attribute = value. Items
// are only listed: nothing is unlocked and no secret is loaded.
bool has_item(SecretService* service, GMainContext* context, GCancellable* cancel, const char* attribute,
              const std::string& value) {
  g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>(attribute), const_cast<char*>(value.c_str()));
  Waiter waiter(context);
  secret_service_search(service, nullptr, attributes, SECRET_SEARCH_ALL, cancel, &Waiter::done, &waiter);
  g_autoptr(GError) error = nullptr;
  g_autolist(SecretItem) items = secret_service_search_finish(service, waiter.wait(), &error);
  return !error && items != nullptr;
}

}  // namespace

std::optional<CredentialLocation> scan_secret_service_inner(const std::string& match,
                                                       std::chrono::milliseconds limit) {
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<CredentialLocation> out;
  {
    g_autoptr(GCancellable) cancel = g_cancellable_new();
    g_autoptr(GSource) timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timer, fire, cancel, nullptr);
    g_source_attach(timer, context);
    g_autoptr(SecretService) service = nullptr;
    {
      Waiter waiter(context);
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancel, &Waiter::done,
                          &waiter);
      g_autoptr(GError) error = nullptr;
      service = secret_service_open_finish(waiter.wait(), &error);
    }
    // libsecret falls back to a plain session by itself; only the encrypted
    // one counts as a working service.
    const char* algorithm = service ? secret_service_get_session_algorithms(service) : nullptr;
    if (algorithm && g_strcmp0(algorithm, kEncryptedSession) == 0) {
      if (has_item(service, context, cancel, "key", match))
        out = CredentialLocation{LocationKind::SecretService,
                                 util::format("libsecret item (attribute key={})", match)};
      else if (has_item(service, context, cancel, "label", match))
        out = CredentialLocation{LocationKind::SecretService, util::format("libsecret item (label={})", match)};
    }
    g_source_destroy(timer);
  }
  // Let finished calls drop their last references on this context.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  return out;
}

}  // namespace holvik::discovery
