// The web-view shell: one GtkApplication, one window, one WebKit view showing
// the embedded page from the "holvik" scheme, and the bridge between that
// page and the program.
//
// Security model, in short:
//  - The view may only ever show our own origin, holvik://localhost. Every
//    navigation elsewhere (top frame or subframe) is refused, new windows are
//    refused, and the scheme handler answers only host "localhost" with the
//    three embedded files.
//  - The bridge accepts a message only while the view is on our origin and
//    only with the per-run key held inside the injected script (see
//    bridge.hpp); the shell's own services are limited to event listening
//    and the folder dialog.
//  - GTK and WebKit are touched on the GUI thread only. Worker threads reach
//    it through the GuiQueue; replies travel as (id, text) and are matched to
//    the WebKit reply object on the GUI thread.
#include "shell/application.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "process/exec_in_place.hpp"
#include "shell/bridge.hpp"
#include "shell/downloads.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gui_queue.hpp"
#include "shell/page_reloads.hpp"
#include "shell/pending_events.hpp"
#include "shell/scheme.hpp"
#include "shell/shell_window.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace holvik::shell::detail {
namespace {

constexpr std::string_view kLogTarget = "holvik_desktop_lib::shell";
constexpr size_t kMaxCmdline = 256 * 1024;

// Our own argument vector, as the kernel holds it, for a restart.
std::vector<std::string> read_cmdline() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all;
  char buf[4096];
  while (in && all.size() < kMaxCmdline) {
    in.read(buf, sizeof buf);
    all.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (all.size() > kMaxCmdline) return {};
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string read_exe_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// --- Host and responder ----------------------------------------------------

util::Status ShellHost::deliver_event(const std::string& name, const std::string& payload_json) {
  if (!on_gui_thread()) return util::err("events are delivered on the GUI thread only");
  auto shell = shell_.lock();
  if (!shell) return util::err("no window to deliver events to");
  return shell->deliver_event(name, payload_json);
}

void ShellHost::restart() {
  auto shell = shell_;
  auto go = [shell] {
    if (auto s = shell.lock()) s->request_restart();
  };
  if (on_gui_thread())
    go();
  else
    queue_->post(std::move(go));
}

void BridgeResponder::deliver(std::string text) {
  if (host_->on_gui_thread()) {
    if (auto s = shell_.lock()) s->finish_reply(id_, text);
    return;
  }
  host_->queue()->post([shell = shell_, id = id_, text = std::move(text)] {
    if (auto s = shell.lock()) s->finish_reply(id, text);
  });
}

// --- Run --------------------------------------------------------------------

int Shell::run() {
  argv_ = read_cmdline();
  exe_path_ = read_exe_path();
#ifdef HOLVIK_AUTOMATION
  automation_ = config_.automation;
#endif
  host_ = std::make_shared<ShellHost>(GuiQueue::create(g_main_context_default()),
                                      std::this_thread::get_id());
  host_->attach(weak_from_this());
  handle_.emplace(host_);
  key_ = util::random_token();

  g_set_prgname(config_.name.c_str());
  g_set_application_name(config_.window.title.c_str());
  if (!g_application_id_is_valid(config_.app_id.c_str()))
    util::panic(util::format("invalid application id `{}`", config_.app_id));
  app_ = gtk_application_new(config_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(&Shell::on_activate), this);
  // Our own arguments are parsed by us; GApplication must not see them.
  int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  if (exit_status_ != 0) status = exit_status_;
  if (restart_requested_) exec_restart();
  g_object_unref(app_);
  app_ = nullptr;
  return status;
}

void Shell::request_restart() {
  restart_requested_ = true;
  if (app_) g_application_quit(G_APPLICATION(app_));
}

void Shell::exec_restart() {
  // Give up the application name first, so the new process becomes the
  // primary instance instead of activating this dying one.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", config_.app_id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error);
    if (r) g_variant_unref(r);
    g_clear_error(&error);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  std::vector<std::string> argv = argv_;
  if (argv.empty()) argv.push_back(config_.name);
  std::fflush(nullptr);
  // The path first: after an update replaced the file, the new build is
  // what must start. The open executable is the fallback.
  int e = process::exec_in_place({exe_path_, "/proc/self/exe"}, argv);
  std::fprintf(stderr, "holvik-desktop: restart failed: %s\n", std::strerror(e));
  std::fflush(nullptr);
  _exit(1);
}

void Shell::on_activate(GtkApplication*, gpointer self) {
  guarded("activate", [&] { static_cast<Shell*>(self)->activate(); });
}

void Shell::activate() {
  if (window_) {
    // A second start of the program lands here: show the one window.
    gtk_window_present(GTK_WINDOW(window_));
    return;
  }
  build_window();
  run_setup();
}

// --- Window and view --------------------------------------------------------

WebKitWebContext* Shell::make_context() {
  // Fixed places under the user's data and cache directories, so local
  // storage survives restarts.
  GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), config_.name.c_str(), "webview", nullptr));
  GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), config_.name.c_str(), "webview", nullptr));
  GObjectPtr<WebKitWebsiteDataManager> data(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.get(), "base-cache-directory",
      cache_dir.get(), nullptr)));
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data.get());

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  std::string scheme(bridge::kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), &Shell::on_scheme_request, this, nullptr);
  // The page's downloads (the audit export) go to the Downloads folder,
  // never over an existing file, and the page is told where.
  keep_downloads(ctx, [shell = weak_from_this()](const std::string& payload) {
    if (auto s = shell.lock()) (void)s->deliver_event(kDownloadFinishedEvent, payload);
  });

#ifdef HOLVIK_AUTOMATION
  if (automation_) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(&Shell::on_automation_started), this);
  }
#endif
  return ctx;
}

WebKitUserContentManager* Shell::make_content_manager() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string source = bridge::bridge_script(key_);
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  std::string channel(bridge::kChannel);
  std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&Shell::on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, channel.c_str(),
                                                                              nullptr))
    util::panic("cannot register the page's message channel");
  return ucm;
}

void Shell::build_window() {
  context_.reset(make_context());
  content_.reset(make_content_manager());

  GtkWidget* view = nullptr;
#ifdef HOLVIK_AUTOMATION
  if (automation_)
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                   "user-content-manager", content_.get(),
                                   "is-controlled-by-automation", TRUE, nullptr));
#endif
  if (!view)
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                   "user-content-manager", content_.get(), nullptr));
  view_ = WEBKIT_WEB_VIEW(view);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Without a GPU, compositing only costs memory (about 60 MB in the web
  // process). Under automation the engine's default stays: WebKit's own
  // snapshot, which WebDriver screenshots use, never answers when
  // compositing is off.
  if (!automation_)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, automation_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Under automation the page's console reaches WebKitWebDriver's log, where
  // the end-to-end tests look for uncaught errors and policy violations.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation_);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Shell::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Shell::on_web_process_terminated), this);
#ifdef HOLVIK_AUTOMATION
  // WebDriver ends a session by closing the view; without this the
  // session's DELETE never completes. The page itself cannot close the
  // window in a normal run.
  if (automation_) g_signal_connect(view_, "close", G_CALLBACK(&Shell::on_view_close), this);
#endif

  const WindowConfig& w = config_.window;
  window_ = gtk_application_window_new(app_);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* s = static_cast<Shell*>(self);
                     s->window_ = nullptr;
                     s->view_ = nullptr;
                   }),
                   this);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The request holds the minimum even where no window manager reads the
  // hints.
  gtk_widget_set_size_request(view, w.min_width, w.min_height);

  // The icon is stored decoded; the pixbuf borrows the static pixels.
  GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(window_icon_rgba(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                      32, 32, 32 * 4, nullptr, nullptr));
  gtk_window_set_icon(GTK_WINDOW(window_), icon.get());

  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void Shell::run_setup() {
  std::optional<util::Result<void, SetupFailure>> result;
  if (setup_) {
    try {
      result.emplace(setup_(*handle_));
    } catch (const util::Panic&) {
      throw;
    } catch (const std::exception& e) {
      util::panic(util::format("Failed to setup app: {}", e.what()));
    }
  }
  if (result && !result->ok()) {
    const SetupFailure& f = result->error();
    if (f.exit_status == 0) util::panic(util::format("Failed to setup app: {}", f.message));
    std::fprintf(stderr, "%s\n", f.message.c_str());
    std::fflush(stderr);
    exit_status_ = f.exit_status;
    if (window_) gtk_widget_destroy(window_);
    g_application_quit(G_APPLICATION(app_));
    return;
  }
  if (view_) webkit_web_view_load_uri(view_, bridge::page_uri(config_.window.start_page).c_str());
}

// --- Policy -----------------------------------------------------------------

bool Shell::navigation_allowed(const char* uri) const {
  return uri && (bridge::is_app_origin(uri) || bridge::is_app_blob(uri));
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
  gboolean handled = FALSE;
  guarded("decide-policy", [&] {
    auto* s = static_cast<Shell*>(self);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (s->navigation_allowed(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          util::log::info(kLogTarget, "refused navigation to {}", uri ? uri : "(none)");
          webkit_policy_decision_ignore(decision);
        }
        handled = TRUE;
        break;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        handled = TRUE;
        break;
      default:
        break;
    }
  });
  return handled;
}

GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // the page never opens windows
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document starts without listeners; ids of the old one would
  // otherwise collide with the new page's.
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* s = static_cast<Shell*>(self);
    s->listeners_.clear();
    s->pending_events_.clear();
  }
}

void Shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  guarded("web-process-terminated", [&] { static_cast<Shell*>(self)->web_process_terminated(reason); });
}

// The sessions run on without the page; a new web process loads it again
// (its start-up asks for everything afresh). Replies owed to the dead page
// are bound to its messages and go nowhere.
void Shell::web_process_terminated(WebKitWebProcessTerminationReason reason) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !view_) return;
  const char* what = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit" : "crashed";
  // On standard error: the log has no sink, and a blank window needs saying.
  if (!page_reloads_.take(std::chrono::steady_clock::now())) {
    std::fprintf(stderr,
                 "holvik-desktop: the page's web process %s again, more than %zu times within %lld s: the page is "
                 "not loaded again; sessions keep running, restart holvik to get the window back\n",
                 what, PageReloads::kMax, static_cast<long long>(PageReloads::kWindow.count()));
    std::fflush(stderr);
    return;
  }
  std::fprintf(stderr, "holvik-desktop: the page's web process %s; loading the page again\n", what);
  std::fflush(stderr);
  webkit_web_view_load_uri(view_, bridge::page_uri(config_.window.start_page).c_str());
}

// --- Page files ------------------------------------------------------------

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  guarded("the page file handler", [&] {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SchemeAnswer answer = answer_scheme_request(method ? method : "", uri ? uri : "");
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); },
                                               body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    // The content type also as a header, so the page's own fetches see it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  });
}

// --- Bridge -----------------------------------------------------------------

gboolean Shell::on_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) {
  guarded("the page bridge", [&] { static_cast<Shell*>(self)->handle_message(value, reply); });
  return TRUE;
}

void Shell::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  uint64_t id = next_reply_++;
  replies_[id] = PendingReply{webkit_script_message_reply_ref(reply)};
  auto refuse = [&](std::string text) { finish_reply(id, bridge::error_envelope(Json(std::move(text)))); };

  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || !bridge::is_app_origin(uri) || !jsc_value_is_string(value))
    return refuse(std::string(bridge::kForbidden));
  GCharPtr text(jsc_value_to_string(value));
  auto req = bridge::parse_request(text ? std::string_view(text.get()) : std::string_view(), key_);
  text.reset();
  if (!req.ok()) return refuse(req.error());
  auto responder = std::make_shared<BridgeResponder>(weak_from_this(), host_, id, req->cmd);
  route(std::move(req).value(), responder);
}

void Shell::route(bridge::Request req, const std::shared_ptr<Responder>& responder) {
#ifdef HOLVIK_AUTOMATION
  if (automation_ && automation_route(req, responder)) return;
#endif
  dispatch(std::move(req), responder);
}

void Shell::dispatch(bridge::Request req, const std::shared_ptr<Responder>& responder) {
  switch (bridge::route_for(req.cmd)) {
    case bridge::Route::Refused:
      responder->reject(Json(bridge::not_allowed(req.cmd)));
      return;
    case bridge::Route::EventListen: {
      auto a = bridge::parse_listen_args(req.args, req.cmd, "handler");
      if (!a.ok()) return responder->reject(Json(a.error()));
      auto s = listeners_.listen(a->event, a->id);
      if (!s.ok()) return responder->reject(Json(s.error()));
      return responder->resolve(Json(a->id));
    }
    case bridge::Route::EventUnlisten: {
      auto a = bridge::parse_listen_args(req.args, req.cmd, "eventId");
      if (!a.ok()) return responder->reject(Json(a.error()));
      listeners_.unlisten(a->event, a->id);
      return responder->resolve(Json(nullptr));
    }
    case bridge::Route::DialogOpen: {
      auto o = bridge::parse_dialog_options(req.args);
      if (!o.ok()) return responder->reject(Json(o.error()));
      return open_dialog(*o, responder);
    }
    case bridge::Route::Command:
      break;
  }
  std::string name = req.cmd;
  Invocation call{std::move(req.cmd), std::move(req.args), req.bytes_payload, *handle_, responder};
  bool handled = false;
  if (dispatcher_) {
    try {
      handled = dispatcher_(call);
    } catch (const util::Panic&) {
      throw;
    } catch (const std::exception& e) {
      util::panic(util::format("unexpected exception in command `{}`: {}", name, e.what()));
    }
  }
  if (!handled) responder->reject(Json(bridge::command_not_found(name)));
}

void Shell::finish_reply(uint64_t id, const std::string& text) {
  auto it = replies_.find(id);
  if (it == replies_.end()) return;
  PendingReply p = it->second;
  replies_.erase(it);
  // The answer travels as plain text on the reply's second channel, which
  // the page's half of the bridge reads (bridge_script). A value answer
  // would have to be a value of some JavaScript context here, and the
  // engine copies it inside its own shared context, which it drops after a
  // few idle seconds and makes anew: an answer later than that (a folder
  // dialog, a launch) used a value of the old context's virtual machine
  // inside the new one's, and the old machine, kept alive by the context
  // we held, was torn down from the GUI queue and crashed there.
  webkit_script_message_reply_return_error_message(p.reply, text.c_str());
  webkit_script_message_reply_unref(p.reply);
}

}  // namespace holvik::shell::detail

namespace holvik::shell {

int run_application(const AppConfig& config, SetupHook setup, InvokeHandler dispatcher) {
  auto shell = std::make_shared<detail::Shell>(config, std::move(setup), std::move(dispatcher));
  return shell->run();
}

}  // namespace holvik::shell
