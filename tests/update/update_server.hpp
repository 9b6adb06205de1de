/*
 * Answers requests with whatever a test has set for their path and counts them, so a test can also
 * prove that a request was not made. Tests call set() and hits() from their own thread while
 * handle() runs on the server's, and one mutex guards both maps. The constructor returns after the
 * server thread has reported that it is set up, so base() has its port from then on. Routes may be
 * changed between requests.
 */
#pragma once
// A local HTTPS server for update tests: libsoup's SoupServer on its own
// thread and main context, with a self-signed certificate made by openssl
// for 127.0.0.1. The certificate is trusted only by updaters given its file.
// A server made with `tls = false` serves plain HTTP (a redirect's hop).
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace holvik::testing {

class UpdateServer {
 public:
  // Tests fill this by position, as in {302, "", false, url}, so the order of the fields matters.
  struct Route {
    unsigned status = 200;
    std::string body;
    bool stall = false;  // never answer
    std::string location;  // sent as Location (with a 3xx status)
  };

  explicit UpdateServer(bool tls = true) : tls_(tls) {
    auto r = run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string(),
                          "-days", "2", "-subj", "/CN=localhost", "-addext",
                          "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                         {});
    EXPECT_EQ(r.status, 0) << r.err;
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~UpdateServer() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    // serve() uses the members up to its last line, so it has to finish before they are destroyed.
    thread_.join();
  }

  std::string base() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  std::filesystem::path certificate() const { return dir_ / "cert.pem"; }

  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  // A path that was never asked for answers 0; the lookup adds an entry for it, so this can't be
  // const.
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  void serve() {
    context_ = g_main_context_new();
    // Has to come before the server is made: libsoup takes the thread's default context, which is
    // how handle() ends up on this thread.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_files((dir_ / "cert.pem").c_str(),
                                                             (dir_ / "key.pem").c_str(), &error);
    EXPECT_TRUE(cert) << (error ? error->message : "");
    SoupServer* server = tls_ ? soup_server_new("tls-certificate", cert, nullptr) : soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, &UpdateServer::handle, this, nullptr);
    const int https = tls_ ? SOUP_SERVER_LISTEN_HTTPS : 0;
    // Port 0 lets the system pick a free port, so servers can run side by side; the real number is
    // read back below.
    EXPECT_TRUE(soup_server_listen_local(server, 0, SoupServerListenOptions(https | SOUP_SERVER_LISTEN_IPV4_ONLY),
                                         &error))
        << (error ? error->message : "");
    GSList* uris = soup_server_get_uris(server);
    if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    {
      // Reached even when a check above failed, so the constructor does not wait forever. port_ is
      // written before this lock, which makes it visible to the waiting thread.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    soup_server_disconnect(server);
    g_object_unref(server);
    if (cert) g_object_unref(cert);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self_ptr) {
    auto* self = static_cast<UpdateServer*>(self_ptr);
    Route route{404, "not found"};
    {
      // The hit is counted before a stall, so a test can wait until a request has arrived. The
      // route is copied so that the lock is not held while answering.
      std::lock_guard lock(self->mutex_);
      ++self->hits_[path];
      if (auto it = self->routes_.find(path); it != self->routes_.end()) route = it->second;
    }
    if (route.stall) {
      soup_server_message_pause(msg);
      return;
    }
    soup_server_message_set_status(msg, route.status, nullptr);
    if (!route.location.empty())
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location", route.location.c_str());
    // A 204 answer has no body.
    if (route.status != 204)
      soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, route.body.data(),
                                       route.body.size());
  }

  bool tls_;
  TempDir dir_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace holvik::testing
