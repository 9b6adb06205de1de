/*
 * Finds bubblewrap on the search path, runs a trivial command in a sandbox with it and sorts the
 * outcome into a status. The checks narrow step by step: not found, not started, no exit in time,
 * success, and finally the wording of the error output. Two formatters then turn the result into
 * JSON or a line of text, reading only the fields that belong to its status.
 */
#include "sandbox/probe.hpp"

#include <cstdlib>
#include <vector>

#include "process/find.hpp"
#include "process/run.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace holvik::sandbox::bubblewrap {

namespace {

// More than bubblewrap ever prints.
constexpr size_t kMaxOutput = 1u << 20;

enum class Streams {
  ErrorOnly,  // stdin inherited, stdout discarded, stderr captured
  Both        // stdin empty, stdout and stderr captured together
};

// Runs `bwrap` with args (and this process's environment) until the
// deadline; a child still running then is killed and reaped.
process::RunResult run_until(const std::string& bwrap, const std::vector<std::string>& args, Streams streams,
                             std::chrono::milliseconds deadline) {
  std::vector<std::string> argv{bwrap};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options{.time_limit = deadline, .output_cap = kMaxOutput};
  if (streams == Streams::ErrorOnly) {
    options.in = process::Input::Inherit;
    options.out = process::Output::Null;
    options.err = process::Output::Capture;
  } else {
    options.err = process::Output::WithOut;
  }
  return process::run(argv, process::current_environment(), options);
}

std::optional<std::string> find_bwrap(const std::string& path_var) {
  auto found = process::find_on_path("bwrap", path_var);
  if (!found) return std::nullopt;
  return found->native();
}

std::string path_of_process() {
  const char* p = std::getenv("PATH");
  // Building a std::string from a null pointer is undefined, so an unset PATH becomes an empty
  // one.
  return p ? std::string(p) : std::string();
}

}  // namespace

BwrapProbe probe_bwrap_on(const std::string& path_var, std::chrono::milliseconds deadline) {
  using S = BwrapProbe::Status;
  auto bwrap = find_bwrap(path_var);
  if (!bwrap) return {S::NotInstalled, {}, {}, {}};
  // With the options every launch uses that older bubblewraps lack: a
  // bubblewrap that answers "ok" here can start the sandboxes.
  auto r = run_until(*bwrap, {"--unshare-user", "--disable-userns", "--die-with-parent", "--ro-bind", "/", "/", "/bin/true"},
                     Streams::ErrorOnly, deadline);
  // Tested before the exit status, because a missing exit is read as a timeout below and a failed
  // start must not be reported as one.
  if (!r.started()) return {S::OtherError, {}, util::format("spawn: {}", util::os_error_text(r.spawn_error)), {}};
  if (!r.exit) return {S::OtherError, {}, "bwrap probe timed out", {}};
  // The child was run with the path's raw bytes; only the reported copy is converted, so that it
  // can go into JSON and messages.
  if (r.exit->success()) return {S::Ok, util::lossy_utf8(*bwrap), {}, {}};
  // Error output that is not valid UTF-8 is treated like empty output, which keeps the detail
  // valid text.
  std::string text = util::is_valid_utf8(r.err) ? util::trim_unicode(r.err) : std::string();
  if (text.empty()) return {S::OtherError, {}, "bwrap failed but printed nothing to stderr", {}};
  // Matches fragments of bubblewrap's own messages. If their wording changed, the result would
  // fall through to a plain OtherError carrying the text but no fix hint.
  if (text.find("setting up uid map") != std::string::npos || text.find("clone(CLONE_NEWUSER") != std::string::npos)
    return {S::UserNsRestricted, {}, text, kUserNsFixHint};
  if (text.find("Unknown option") != std::string::npos) return {S::OtherError, {}, util::format("{} ({})", kTooOld, text), {}};
  return {S::OtherError, {}, text, {}};
}

// PATH is read again on each call and no result is kept here, so a later call notices a bubblewrap
// installed in the meantime.
BwrapProbe probe_bwrap() { return probe_bwrap_on(path_of_process(), kProbeDeadline); }

Json probe_json(const BwrapProbe& p) {
  using S = BwrapProbe::Status;
  Json v = Json::object();
  // With no default label, compilers can warn when a new status has no case here; such a value
  // would leave the object empty.
  switch (p.status) {
    case S::Ok:
      v["status"] = "ok";
      v["path"] = p.path;
      break;
    case S::NotInstalled: v["status"] = "not_installed"; break;
    case S::UserNsRestricted:
      v["status"] = "userns_restricted";
      v["detail"] = p.detail;
      v["fix_hint"] = p.fix_hint;
      break;
    case S::OtherError:
      v["status"] = "other_error";
      v["detail"] = p.detail;
      break;
    case S::NotSupportedOnPlatform:
      v["status"] = "not_supported_on_platform";
      v["detail"] = p.detail;
      break;
  }
  return v;
}

std::string probe_line(const BwrapProbe& p) {
  using S = BwrapProbe::Status;
  switch (p.status) {
    case S::Ok: return util::format("bubblewrap ✓ ({})", p.path);
    case S::NotInstalled:
      return "bubblewrap ✗ (install via your package manager: `sudo apt install bubblewrap`)";
    case S::UserNsRestricted: return util::format("bubblewrap ⚠ user namespaces restricted — {}", p.fix_hint);
    case S::OtherError: return util::format("bubblewrap ⚠ {}", p.detail);
    case S::NotSupportedOnPlatform: return util::format("bubblewrap ✗ ({})", p.detail);
  }
  // Reached only when the status matches no case; running off the end of a function that returns a
  // value would be undefined.
  return {};
}

}  // namespace holvik::sandbox::bubblewrap
