#include "launcher/watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <thread>

#include "audit/audit_ledger.hpp"
#include "async/blocking.hpp"
#include "launcher/git_report.hpp"
#include "launcher/port_owner.hpp"
#include "launcher/registry.hpp"
#include "launcher/web_page.hpp"
#include "process/find.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/runtime.hpp"

namespace holvik::launcher {

namespace {

using namespace asio::experimental::awaitable_operators;

uint64_t ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}
constexpr std::string_view kLogTarget = "holvik_desktop_lib::launcher";

// bubblewrap follows its sandbox out within moments; it is waited for this
// long at most, so that no session hangs on it.
constexpr std::chrono::milliseconds kMonitorGrace{2000};
// How long a web tool has to start listening, and how often it is looked at.
constexpr std::chrono::seconds kWebReadyLimit{30};
constexpr std::chrono::milliseconds kWebPollStep{250};

// Both the child and the sandbox have ended, or the limit passed.
asio::awaitable<bool> ended(const SpawnedTool& tool, std::optional<std::chrono::milliseconds> limit) {
  auto start = std::chrono::steady_clock::now();
  if (!co_await wait_readable(tool.child.pidfd(), limit)) co_return false;
  util::UniqueFd sandbox = tool.sandbox->pidfd_copy();
  if (!sandbox) co_return true;
  std::optional<std::chrono::milliseconds> rest;
  if (limit) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    rest = spent >= *limit ? std::chrono::milliseconds(0) : *limit - spent;
  }
  if (!co_await wait_readable(sandbox.get(), rest)) co_return false;
  // In the terminal mode bubblewrap is not the child: the session has ended
  // once it has gone too. One that lingers past the grace (a loaded machine)
  // is killed and waited for again: a stop that answers must leave no
  // process of the session behind.
  if (util::UniqueFd monitor = tool.sandbox->monitor_pidfd_copy())
    if (!co_await wait_readable(monitor.get(), kMonitorGrace)) {
      util::log::warn(kLogTarget, "bubblewrap was still running {} ms after its sandbox ended; killing it",
                      kMonitorGrace.count());
      (void)::syscall(SYS_pidfd_send_signal, monitor.get(), SIGKILL, nullptr, 0);
      if (!co_await wait_readable(monitor.get(), kMonitorGrace)) co_return false;
    }
  co_return true;
}

asio::awaitable<void> stop_tool(SpawnedTool& tool) {
  pid_t pid = tool.child.pid();
  // The sandbox first: the terminal's shell is in a session of its own, so
  // the signals below would not reach it. If bubblewrap has not reported
  // yet, the sandbox is killed the moment it does.
  tool.sandbox->request_stop();
  if (pid > 0) ::kill(-pid, SIGTERM);
  if (pid > 0) ::kill(pid, SIGKILL);
  if (!co_await ended(tool, std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace))) {
    pid = tool.child.pid();
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    tool.sandbox->kill();
    (void)co_await ended(tool, std::nullopt);
  }
}

}  // namespace

asio::awaitable<void> watch_session(shell::AppHandle app, util::Uuid session_id, SpawnedTool tool, StopReceiver stop) {
  bool stopped = false;
  std::optional<process::ExitStatus> status;
  // Until the child has really exited or a stop was really requested: see
  // wait_readable() on stale readiness.
  while (!stopped && !status) {
    if (readable_now(stop.fd.get())) {
      stopped = true;
      break;
    }
    if ((status = tool.child.try_wait())) break;
    int child_copy = ::fcntl(tool.child.pidfd(), F_DUPFD_CLOEXEC, 0);
    int stop_copy = ::fcntl(stop.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (child_copy < 0 || stop_copy < 0) {
      if (child_copy >= 0) ::close(child_copy);
      if (stop_copy >= 0) ::close(stop_copy);
      stopped = true;  // cannot watch: end it rather than lose track of it
      break;
    }
    asio::posix::stream_descriptor exited(util::runtime::executor(), child_copy);
    asio::posix::stream_descriptor stop_event(util::runtime::executor(), stop_copy);
    (void)co_await (exited.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                    stop_event.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable));
  }
  if (stopped) {
    co_await stop_tool(tool);
    (void)tool.child.try_wait();
    util::log::info(kLogTarget, "session {} child stopped", session_id.hyphenated());
  } else {
    if (status)
      util::log::info(kLogTarget, "session {} child exited naturally: {}", session_id.hyphenated(),
                      status->signal ? util::format("signal: {}", status->signal) : util::format("exit status: {}", status->code));
    // Whatever the tool left running in its sandbox ends with it, before
    // the session counts as ended.
    tool.sandbox->kill();
    (void)co_await ended(tool, std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace));
  }
  tool.sandbox->release_held();

  if (auto registry = app.try_state<LaunchRegistry>())
    if (auto session = registry->retire(session_id)) {
      if (!stopped) {
        const uint64_t ended_at = ms_now();
        auto failing = short_lived_failure(session->info, ended_at, tool.sandbox->tool_exit_code(), status, {});
        if (failing) {
          // Its error output ends with bubblewrap (direct mode; a terminal
          // shows it itself).
          asio::steady_timer timer(util::runtime::executor());
          for (int i = 0; i < 30 && !tool.sandbox->error_output_done(); ++i) {
            timer.expires_after(std::chrono::milliseconds(10));
            std::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          }
          failing = short_lived_failure(session->info, ended_at, tool.sandbox->tool_exit_code(), status,
                                        tool.sandbox->last_error_lines());
          (void)app.emit("holvik://session-failed", *failing);
        }
      }
      stop_session_sidecars(*session);
      // One last look (on the watch lane), for what changed since the last.
      if (session->workspace)
        warn_of_git_created(session->info, (co_await session->workspace->look_again()).git_created_in_session);
    }
  // The session's writable folders against their state at launch; what is
  // found stays on the environment's card until dismissed. On a thread of
  // its own: the walk may take seconds, and the shared lanes are what
  // stopping and launching wait on. Cut short by the application's end, it
  // is done at the next start.
  if (auto report = app.try_state<GitReport>())
    std::thread([report, app, session_id] { report_git_findings(app, *report, report->finish(session_id)); }).detach();
  if (auto audit = app.try_state<audit::AuditLedger>()) audit->remove(session_id);
  (void)app.emit("holvik://sessions-changed", nullptr);
}

std::optional<Json> short_lived_failure(const SessionInfo& info, uint64_t ended_at_ms, std::optional<int> exit_code,
                                        const std::optional<process::ExitStatus>& status,
                                        const std::vector<std::string>& lines) {
  const uint64_t lived = ended_at_ms > info.started_at_ms ? ended_at_ms - info.started_at_ms : 0;
  if (lived >= static_cast<uint64_t>(std::chrono::milliseconds(kShortLived).count())) return std::nullopt;
  std::string exit;
  if (exit_code) {
    if (*exit_code == 0) return std::nullopt;
    exit = util::format("exit status {}", *exit_code);
  } else if (status && status->signal) {
    exit = util::format("ended by signal {}", status->signal);
  } else if (status && status->code != 0) {
    exit = util::format("exit status {}", status->code);
  } else {
    return std::nullopt;
  }
  Json out = Json::object();
  out["session_id"] = info.id.hyphenated();
  out["environment_id"] = info.environment_id ? Json(info.environment_id->hyphenated()) : Json(nullptr);
  out["profile_name"] = util::lossy_utf8(info.profile_name);
  out["workspace_path"] = util::lossy_utf8(info.workspace.native());
  out["lived_ms"] = lived;
  out["exit"] = exit;
  out["lines"] = Json::array();
  for (const auto& l : lines) out["lines"].push_back(util::lossy_utf8(l));
  return out;
}

namespace {

std::string port_taken_notice(uint16_t port) {
  return util::format(
      "Port {} is held by a program outside this session's sandbox, so its page was not opened (its address carries "
      "the session's token). Stop whatever listens on port {} and launch again.",
      port, port);
}

std::string not_loopback_notice(std::string_view label) {
  return util::format(
      "The page's address {} is not this machine's loopback address, so it was not opened (its address carries the "
      "session's token).",
      label);
}

bool sandbox_ended(const SandboxProcess& sandbox) {
  util::UniqueFd pidfd = sandbox.pidfd_copy();
  return pidfd && readable_now(pidfd.get());
}

}  // namespace

asio::awaitable<PageOpening> open_session_page(shell::AppHandle app, SharedWebHandOff web) {
  std::string url;
  uint16_t port = 0;
  std::shared_ptr<SandboxProcess> sandbox;
  {
    auto w = web->lock();
    url = w->url;
    port = w->port;
    sandbox = w->sandbox.lock();
  }
  std::optional<uint64_t> pid_namespace = sandbox ? sandbox->pid_namespace() : std::nullopt;
  if (!pid_namespace) co_return PageOpening::NotYet;
  auto look = [port, ns = *pid_namespace] { return check_port(port, ns); };
  PortCheck check = co_await async::on_blocking_pool(look);
  if (check.holder == PortHolder::Nobody) co_return PageOpening::NotYet;
  auto refuse = [&](std::string notice) {
    web->lock()->notice = std::move(notice);
    (void)app.emit("holvik://sessions-changed", nullptr);
    return PageOpening::Refused;
  };
  if (check.holder == PortHolder::Other) {
    util::log::warn(kLogTarget, "port {} of a web tool is held outside its sandbox; its page is not opened", port);
    co_return refuse(port_taken_notice(port));
  }
  std::optional<std::string> address = loopback_url(url, check.family);
  if (!address) co_return refuse(not_loopback_notice(page_label(url)));
  std::filesystem::path file;
  {
    auto w = web->lock();
    if (w->page.empty()) {
      auto made = PageFile::make(page_runtime_dir(), w->session_id);
      if (!made.ok()) {
        w->notice = util::format("The page was not opened: {}", made.error());
        (void)app.emit("holvik://sessions-changed", nullptr);
        co_return PageOpening::Refused;
      }
      w->page = std::move(made).value();
    }
    if (w->page_url != *address) {
      if (auto written = w->page.write(*address); !written.ok()) {
        w->notice = util::format("The page was not opened: {}", written.error());
        (void)app.emit("holvik://sessions-changed", nullptr);
        co_return PageOpening::Refused;
      }
      w->page_url = *address;
    }
    w->label = page_label(*address);
    w->opened = true;
    w->notice.reset();
    file = w->page.file();
  }
  util::log::info(kLogTarget, "web tool ready on :{}; opening its page", port);
  (void)app.emit("holvik://sessions-changed", nullptr);
  if (!open_file_in_browser(file)) util::log::warn(kLogTarget, "xdg-open could not be started for a web tool's page");
  co_return PageOpening::Opened;
}

asio::awaitable<void> open_web_when_ready(shell::AppHandle app, SharedWebHandOff web) {
  std::shared_ptr<SandboxProcess> sandbox;
  uint16_t port = 0;
  {
    auto w = web->lock();
    sandbox = w->sandbox.lock();
    port = w->port;
  }
  if (!sandbox) co_return;
  const auto deadline = std::chrono::steady_clock::now() + kWebReadyLimit;
  while (std::chrono::steady_clock::now() < deadline && !sandbox_ended(*sandbox)) {
    if (co_await open_session_page(app, web) != PageOpening::NotYet) co_return;
    asio::steady_timer timer(util::runtime::executor(), kWebPollStep);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  util::log::warn(kLogTarget, "web tool didn't listen on :{} in time; its page is not opened", port);
}

}  // namespace holvik::launcher
