#pragma once
// Whether this machine can run sandboxes at all: bubblewrap installed and
// unprivileged user namespaces allowed. It starts a child process and
// blocks the caller, with a time limit, and never leaves a child behind.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "util/strict_json.hpp"

namespace holvik::sandbox::bubblewrap {

struct BwrapProbe {
  enum class Status { Ok, NotInstalled, UserNsRestricted, OtherError, NotSupportedOnPlatform };
  Status status = Status::OtherError;
  std::string path;      // Ok
  std::string detail;    // UserNsRestricted, OtherError, NotSupportedOnPlatform
  std::string fix_hint;  // UserNsRestricted

  bool operator==(const BwrapProbe&) const = default;
};

inline constexpr char kUserNsFixHint[] =
    "Ubuntu 24.04+ restricts unprivileged user namespaces by default. Temporary fix: `sudo sysctl -w "
    "kernel.apparmor_restrict_unprivileged_userns=0`. Persistent: `echo "
    "'kernel.apparmor_restrict_unprivileged_userns = 0' | sudo tee /etc/sysctl.d/60-holvik.conf`.";

// The detail of a bubblewrap that does not know the options every launch
// uses; followed by bubblewrap's own words.
inline constexpr char kTooOld[] =
    "bubblewrap is too old: holvik needs 0.8.0 or later (--disable-userns, --bind-fd); every launch would fail";

// Three seconds, not half of one: on a busy machine (a build, many sessions
// starting) a healthy bubblewrap took longer than that, and the page said
// the sandbox could not run.
inline constexpr std::chrono::milliseconds kProbeDeadline{3000};
// bubblewrap's help comes back at once; this only bounds a broken one.
inline constexpr std::chrono::milliseconds kHelpDeadline{5000};

// Runs a minimal sandbox with the bwrap found on PATH, with the options
// that need bubblewrap 0.8.0 (an older one is an OtherError saying so). A probe still running
// at the deadline is killed and reaped.
BwrapProbe probe_bwrap();
// The same with an explicit search path and deadline (tests).
BwrapProbe probe_bwrap_on(const std::string& path_var, std::chrono::milliseconds deadline);

// {"status": ..., then the variant's fields}.
Json probe_json(const BwrapProbe& probe);
// The one-line status shown to the user.
std::string probe_line(const BwrapProbe& probe);

}  // namespace holvik::sandbox::bubblewrap

namespace holvik::sandbox {
using bubblewrap::BwrapProbe;
}  // namespace holvik::sandbox
