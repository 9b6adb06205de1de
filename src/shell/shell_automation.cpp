// Test builds only: the hooks a WebDriver session and the end-to-end tests
// use to drive the window and to see what the page sent.
#include "shell/shell_window.hpp"

#ifdef HOLVIK_AUTOMATION
#include <string>
#include <utility>
#include <vector>
#endif

namespace holvik::shell::detail {

// --- Automation (test builds only) -----------------------------------------

#ifdef HOLVIK_AUTOMATION
namespace {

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

}  // namespace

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

}  // namespace holvik::shell::detail
