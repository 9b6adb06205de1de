#pragma once
// The shell's window object and the two small objects that reach it from
// other threads and from the rest of the program; private to src/shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/application.hpp"
#include "shell/bridge.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gui_queue.hpp"
#include "shell/page_reloads.hpp"
#include "shell/pending_events.hpp"
#include "util/format.hpp"
#include "util/panic.hpp"

namespace holvik::shell::detail {

// Events reach the page in scripts of at most kEventsPerFlush events, the
// next script this many milliseconds (about a frame) after the page has run
// the previous one; the rest wait. The window's input travels to the page
// behind these scripts: scripts sent on a timer, run or not, kept a click
// waiting behind a whole burst. Running a full script takes the page a few
// milliseconds; drawing what it brought is spread over frames by the page.
inline constexpr guint kEventFlushMs = 16;
inline constexpr size_t kEventsPerFlush = 1024;
// Events waiting at most; beyond, a new event displaces an older one (see
// shell/pending_events.hpp: answered requests are never displaced).
inline constexpr size_t kMaxPendingEvents = 8192;
// Told to the page, with the number, when events were displaced.
inline constexpr const char* kEventsDroppedEvent = "holvik://events-dropped";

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
  void schedule_flush();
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
  static void on_batch_done(GObject* view, GAsyncResult* result, gpointer data);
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
  // script (see kEventFlushMs), one script at a time (shell_events.cpp).
  PendingEvents pending_events_{kMaxPendingEvents};
  guint event_flush_ = 0;
  bool batch_in_flight_ = false;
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

}  // namespace holvik::shell::detail
