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
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace holvik::shell {
namespace {

constexpr std::string_view kLogTarget = "holvik_desktop_lib::shell";
constexpr size_t kMaxCmdline = 256 * 1024;
// Events reach the page at most once per this many milliseconds (about a
// frame), at most kEventsPerFlush of them in one script; the rest wait for
// the next flush. The window's input travels the same queue to the page: a
// burst delivered as fast as it came kept a click waiting behind thousands
// of deliveries.
constexpr guint kEventFlushMs = 16;
constexpr size_t kEventsPerFlush = 256;
// Events waiting at most; beyond, a new event displaces an older one (see
// shell/pending_events.hpp: answered requests are never displaced).
constexpr size_t kMaxPendingEvents = 8192;
// Told to the page, with the number, when events were displaced.
constexpr const char* kEventsDroppedEvent = "holvik://events-dropped";

// Nothing may unwind into GTK or WebKit: an exception escaping a callback is
// a bug, and a bug on the GUI thread is fatal.
template <class Fn>
void guarded(const char* where, Fn&& fn) {
  try {
    fn();
  } catch (const util::Panic&) {
    // Already reported; only possible inside a boundary.
  } catch (const std::exception& e) {
    util::panic(util::format("unexpected exception in {}: {}", where, e.what()));
  } catch (...) {
    util::panic(util::format("unexpected exception in {}", where));
  }
}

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

#ifdef HOLVIK_AUTOMATION
// "0.0.3-alpha" -> 0, 0, 3
void parse_version(std::string_view text, unsigned out[3]) {
  out[0] = out[1] = out[2] = 0;
  int part = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      out[part] = out[part] * 10 + static_cast<unsigned>(c - '0');
    } else if (c == '.' && part < 2) {
      ++part;
    } else {
      break;
    }
  }
}
#endif

class Shell;

// The Host the rest of the program sees through AppHandle.
class ShellHost final : public Host {
 public:
  ShellHost(std::shared_ptr<GuiQueue> queue, std::thread::id gui) : queue_(std::move(queue)), gui_(gui) {}
  void attach(std::weak_ptr<Shell> shell) { shell_ = std::move(shell); }

  void post_to_gui(std::function<void()> fn) override { queue_->post(std::move(fn)); }
  bool on_gui_thread() const override { return std::this_thread::get_id() == gui_; }
  util::Status deliver_event(const std::string& name, const std::string& payload_json) override;
  void restart() override;

  const std::shared_ptr<GuiQueue>& queue() const { return queue_; }
  std::thread::id gui_thread() const { return gui_; }

 private:
  std::shared_ptr<GuiQueue> queue_;
  std::thread::id gui_;
  std::weak_ptr<Shell> shell_;
};

// A pending answer to one page message. It only carries an id and a text
// across threads; the WebKit reply object stays on the GUI thread.
class BridgeResponder final : public Responder {
 public:
  BridgeResponder(std::weak_ptr<Shell> shell, std::shared_ptr<ShellHost> host, uint64_t id,
                  std::string cmd)
      : shell_(std::move(shell)), host_(std::move(host)), id_(id), cmd_(std::move(cmd)) {}
  ~BridgeResponder() override {
    // A call dropped without an answer must not leave the page waiting.
    if (!settled_.exchange(true))
      deliver(bridge::error_envelope(Json(util::format("command {} ended without an answer", cmd_))));
  }
  void resolve(Json value) override {
    if (!settled_.exchange(true)) deliver(bridge::ok_envelope(value));
  }
  void reject(Json value) override {
    if (!settled_.exchange(true)) deliver(bridge::error_envelope(value));
  }

 private:
  void deliver(std::string text);
  std::weak_ptr<Shell> shell_;
  std::shared_ptr<ShellHost> host_;
  uint64_t id_;
  std::string cmd_;
  std::atomic<bool> settled_{false};
};

class Shell final : public std::enable_shared_from_this<Shell> {
 public:
  Shell(const AppConfig& config, SetupHook setup, InvokeHandler dispatcher)
      : config_(config), setup_(std::move(setup)), dispatcher_(std::move(dispatcher)) {}
  ~Shell() {
    if (event_flush_) g_source_remove(event_flush_);
  }

  int run();
  util::Status deliver_event(const std::string& name, const std::string& payload_json);
  void finish_reply(uint64_t id, const std::string& text);
  void request_restart();

 private:
  // Only the reply object is kept: no value or context of the engine's
  // JavaScript outlives the message's signal (see finish_reply).
  struct PendingReply {
    WebKitScriptMessageReply* reply;
  };

  void activate();
  void build_window();
  WebKitWebContext* make_context();
  WebKitUserContentManager* make_content_manager();
  void run_setup();
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void route(bridge::Request req, const std::shared_ptr<Responder>& responder);
  void dispatch(bridge::Request req, const std::shared_ptr<Responder>& responder);
  void open_dialog(const bridge::DialogOptions& options, std::shared_ptr<Responder> responder);
  void dialog_response(GtkWidget* dialog, int response);
  void dialog_destroyed(GtkWidget* dialog);
  bool navigation_allowed(const char* uri) const;
  void flush_events();
  void web_process_terminated(WebKitWebProcessTerminationReason reason);
  [[noreturn]] void exec_restart();

  static void on_activate(GtkApplication*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_dialog_response(GtkDialog* dialog, int response, gpointer self);
  static void on_dialog_destroy(GtkWidget* dialog, gpointer self);
  static gboolean on_flush_events(gpointer self);
#ifdef HOLVIK_AUTOMATION
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
#endif

  AppConfig config_;
  SetupHook setup_;
  InvokeHandler dispatcher_;
  std::shared_ptr<ShellHost> host_;
  std::optional<AppHandle> handle_;
  std::string key_;
  std::vector<std::string> argv_;
  std::string exe_path_;

  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;  // owned by GTK; cleared when destroyed
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;

  bridge::ListenerTable listeners_;
  // Events wait here for the next flush and then reach the page in one
  // script (see kEventFlushMs).
  PendingEvents pending_events_{kMaxPendingEvents};
  guint event_flush_ = 0;
  std::map<uint64_t, PendingReply> replies_;
  uint64_t next_reply_ = 1;

  GtkWidget* dialog_ = nullptr;
  std::shared_ptr<Responder> dialog_responder_;
  bool dialog_multiple_ = false;

  PageReloads page_reloads_;
  int exit_status_ = 0;
  bool restart_requested_ = false;
  bool automation_ = false;

#ifdef HOLVIK_AUTOMATION
  // Test builds only: every command and folder-dialog call the page made, in
  // order, so a test can prove what was sent (and that nothing was); answers
  // queued for the next folder dialogs, given instead of showing one; and
  // commands held back (or failed once) so a test sees the page waiting.
  bool automation_route(const bridge::Request& req, const std::shared_ptr<Responder>& responder);
  Json call_log_ = Json::array();
  std::deque<Json> folder_answers_;
  std::set<std::string> held_;
  std::vector<std::pair<bridge::Request, std::shared_ptr<Responder>>> parked_;
  std::map<std::string, std::string> fail_next_;
#endif
};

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

util::Status Shell::deliver_event(const std::string& name, const std::string& payload_json) {
  if (!view_) return util::err("no window to deliver events to");
  std::vector<uint64_t> ids = listeners_.ids_for(name);
  if (ids.empty()) return {};
  pending_events_.push(bridge::EventCall{name, payload_json, std::move(ids)});
  if (!event_flush_)
    event_flush_ = g_timeout_add_full(G_PRIORITY_DEFAULT, kEventFlushMs, &Shell::on_flush_events, this, nullptr);
  return {};
}

gboolean Shell::on_flush_events(gpointer self) {
  guarded("event delivery", [&] { static_cast<Shell*>(self)->flush_events(); });
  return G_SOURCE_REMOVE;
}

void Shell::flush_events() {
  event_flush_ = 0;
  if (!view_) {
    pending_events_.clear();
    return;
  }
  std::vector<bridge::EventCall> events = pending_events_.take(kEventsPerFlush);
  if (uint64_t dropped = pending_events_.take_dropped()) {
    std::vector<uint64_t> ids = listeners_.ids_for(kEventsDroppedEvent);
    if (!ids.empty())
      events.insert(events.begin(), bridge::EventCall{kEventsDroppedEvent,
                                                      util::format(R"({{"count":{}}})", dropped), std::move(ids)});
  }
  if (!pending_events_.empty())
    event_flush_ = g_timeout_add_full(G_PRIORITY_DEFAULT, kEventFlushMs, &Shell::on_flush_events, this, nullptr);
  // A document that replaced the one these events were meant for gets none.
  const char* uri = webkit_web_view_get_uri(view_);
  if (events.empty() || !uri || !bridge::is_app_origin(uri)) return;
  std::string script = bridge::event_batch_script(key_, events);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// --- Folder dialog ------------------------------------------------------------

void Shell::open_dialog(const bridge::DialogOptions& o, std::shared_ptr<Responder> responder) {
  if (!window_) return responder->reject(Json("no window to open a dialog on"));
  if (dialog_) return responder->reject(Json("a dialog is already open"));
  GtkFileChooserAction action =
      o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = o.title ? *o.title : (o.directory ? "Select Folder" : "Open File");
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(window_), action, "_Cancel",
                                             GTK_RESPONSE_CANCEL, o.directory ? "_Select" : "_Open",
                                             GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), o.multiple);
  // Opens where the page asks, else at home; never on GTK's "Recent" view,
  // where a typed path cannot be chosen.
  const bool asked = o.default_path && g_file_test(o.default_path->c_str(), G_FILE_TEST_IS_DIR);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), asked ? o.default_path->c_str() : g_get_home_dir());
  dialog_ = d;
  dialog_responder_ = std::move(responder);
  dialog_multiple_ = o.multiple;
  g_signal_connect(d, "response", G_CALLBACK(&Shell::on_dialog_response), this);
  g_signal_connect(d, "destroy", G_CALLBACK(&Shell::on_dialog_destroy), this);
  gtk_widget_show(d);
}

void Shell::on_dialog_response(GtkDialog* dialog, int response, gpointer self) {
  guarded("the folder dialog", [&] { static_cast<Shell*>(self)->dialog_response(GTK_WIDGET(dialog), response); });
}

void Shell::on_dialog_destroy(GtkWidget* dialog, gpointer self) {
  guarded("the folder dialog", [&] { static_cast<Shell*>(self)->dialog_destroyed(dialog); });
}

void Shell::dialog_response(GtkWidget* dialog, int response) {
  if (dialog != dialog_) return;
  Json result = nullptr;
  std::optional<std::string> failure;
  auto take = [&](const char* path) -> Json {
    std::string_view p(path);
    // A path that is not UTF-8 cannot travel in JSON without changing; a
    // changed path would name a different folder.
    if (!util::is_valid_utf8(p)) {
      failure = util::format("the chosen path is not valid UTF-8: {}", util::lossy_utf8(p));
      return nullptr;
    }
    return Json(std::string(p));
  };
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (dialog_multiple_) {
      result = Json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) result.push_back(take(static_cast<const char*>(n->data)));
      g_slist_free_full(names, g_free);
    } else {
      GCharPtr name(gtk_file_chooser_get_filename(chooser));
      if (name) result = take(name.get());
    }
  }
  std::shared_ptr<Responder> responder = std::move(dialog_responder_);
  dialog_ = nullptr;
  gtk_widget_destroy(dialog);
  if (!responder) return;
  if (failure)
    responder->reject(Json(*failure));
  else
    responder->resolve(std::move(result));
}

void Shell::dialog_destroyed(GtkWidget* dialog) {
  if (dialog != dialog_) return;
  // Gone without an answer (its window was closed): as if cancelled.
  dialog_ = nullptr;
  if (auto responder = std::move(dialog_responder_)) responder->resolve(Json(nullptr));
}

// --- Automation (test builds only) -----------------------------------------

#ifdef HOLVIK_AUTOMATION
void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, s->config_.name.c_str());
  unsigned v[3];
  parse_version(s->config_.version, v);
  webkit_application_info_set_version(info, v[0], v[1], v[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::on_automation_create_view), self);
}

WebKitWebView* Shell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<Shell*>(self)->view_;
}

// The log holds at most this many calls; older ones are dropped first.
constexpr size_t kMaxLoggedCalls = 20000;

bool Shell::automation_route(const bridge::Request& req, const std::shared_ptr<Responder>& responder) {
  if (req.cmd == "automation_call_log") {
    // {clear: true} answers the log and starts a new one.
    Json log = call_log_;
    if (req.args.is_object() && req.args.value("clear", false)) call_log_ = Json::array();
    responder->resolve(std::move(log));
    return true;
  }
  if (req.cmd == "automation_folder_answers") {
    // {answers: [path or null, …]} queues answers for the next dialogs.
    const Json* answers = req.args.is_object() && req.args.contains("answers") ? &req.args["answers"] : nullptr;
    if (!answers || !answers->is_array()) {
      responder->reject(Json("automation_folder_answers takes {answers: [path or null, …]}"));
      return true;
    }
    for (const Json& a : *answers) {
      if (!a.is_null() && !a.is_string()) {
        responder->reject(Json("each folder answer is a path or null"));
        return true;
      }
    }
    for (const Json& a : *answers) folder_answers_.push_back(a);
    responder->resolve(Json(folder_answers_.size()));
    return true;
  }
  auto text_arg = [&](const char* key) -> std::string {
    if (!req.args.is_object() || !req.args.contains(key) || !req.args[key].is_string()) return {};
    return req.args[key].get<std::string>();
  };
  if (req.cmd == "automation_hold") {
    // {cmd}: later calls of that command wait until released.
    held_.insert(text_arg("cmd"));
    responder->resolve(Json(nullptr));
    return true;
  }
  if (req.cmd == "automation_release") {
    // {cmd}: answers the waiting calls of that command, in order.
    std::string cmd = text_arg("cmd");
    held_.erase(cmd);
    std::vector<std::pair<bridge::Request, std::shared_ptr<Responder>>> go, stay;
    for (auto& p : parked_) (p.first.cmd == cmd ? go : stay).push_back(std::move(p));
    parked_ = std::move(stay);
    responder->resolve(Json(go.size()));
    for (auto& [held_req, held_responder] : go) dispatch(std::move(held_req), held_responder);
    return true;
  }
  if (req.cmd == "automation_fail_next") {
    // {cmd, error}: the next call of that command fails with that text.
    fail_next_[text_arg("cmd")] = text_arg("error");
    responder->resolve(Json(nullptr));
    return true;
  }
  auto r = bridge::route_for(req.cmd);
  bool test_hook = req.cmd.rfind("automation_", 0) == 0;
  if ((r == bridge::Route::Command && !test_hook) || r == bridge::Route::DialogOpen) {
    if (call_log_.size() >= kMaxLoggedCalls) call_log_.erase(call_log_.begin());
    Json entry = Json::object();
    entry["cmd"] = req.cmd;
    entry["args"] = req.args;
    call_log_.push_back(std::move(entry));
  }
  if (auto f = fail_next_.find(req.cmd); f != fail_next_.end()) {
    Json error(f->second);
    fail_next_.erase(f);
    responder->reject(std::move(error));
    return true;
  }
  if (held_.count(req.cmd)) {
    parked_.emplace_back(req, responder);
    return true;
  }
  if (r == bridge::Route::DialogOpen && !folder_answers_.empty()) {
    Json answer = std::move(folder_answers_.front());
    folder_answers_.pop_front();
    responder->resolve(std::move(answer));
    return true;
  }
  return false;
}

void Shell::on_view_close(WebKitWebView*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (s->window_) gtk_widget_destroy(s->window_);
}
#endif

}  // namespace

int run_application(const AppConfig& config, SetupHook setup, InvokeHandler dispatcher) {
  auto shell = std::make_shared<Shell>(config, std::move(setup), std::move(dispatcher));
  return shell->run();
}

}  // namespace holvik::shell
