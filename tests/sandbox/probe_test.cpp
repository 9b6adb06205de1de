// The bubblewrap probes against stand-in `bwrap` scripts (refusals, a hang,
// help on one stream) and against the real one.
#include "sandbox/probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "support/temp_dir.hpp"

namespace holvik {
namespace {

namespace fs = std::filesystem;
namespace bw = sandbox::bubblewrap;
using S = bw::BwrapProbe::Status;

// A directory holding one executable `bwrap` with this shell body.
struct StandIn {
  testing::TempDir dir;
  explicit StandIn(const std::string& body) {
    // The shell line goes in front of the body, so a row gives just the commands. The file also
    // needs its execute bit, set next, before it can be started as a program.
    testing::write_all(dir / "bwrap", "#!/bin/sh\n" + body);
    ::chmod((dir / "bwrap").c_str(), 0755);
  }
  // The search path is this one folder, so an installed bubblewrap cannot be picked up in place of
  // the script.
  std::string path_var() const { return dir.path().string(); }
};

// Matches the exit status and standard error of a script to a full probe result. The wording
// decides: "to create new namespace" counts as a user namespace restriction, while the near miss
// "to creating new namespace" is some other error. The detail is the message with its outer blanks
// trimmed, as the clone row shows, and output that is not UTF-8 counts as no output even though it
// contains a known phrase.
TEST(BwrapProbe, ClassifiesStandIns) {
  struct Row {
    const char* name;
    std::string body;
    // Fields in order: status, path, detail, fix hint. The path of the success row is filled in by
    // the loop, since the folder does not exist until then.
    bw::BwrapProbe expected;
  } rows[] = {
      {"success", "exit 0\n", {S::Ok, "", "", ""}},
      {"uid map refusal",
       "printf 'bwrap: setting up uid map: Permission denied\\n' >&2; exit 1\n",
       {S::UserNsRestricted, "", "bwrap: setting up uid map: Permission denied", bw::kUserNsFixHint}},
      {"clone refusal",
       "echo '  bwrap: No permissions to create new namespace: clone(CLONE_NEWUSER) failed ' >&2; exit 1\n",
       {S::UserNsRestricted, "", "bwrap: No permissions to create new namespace: clone(CLONE_NEWUSER) failed",
        bw::kUserNsFixHint}},
      {"other namespace trouble",
       "echo 'bwrap: No permissions to creating new namespace' >&2; exit 1\n",
       {S::OtherError, "", "bwrap: No permissions to creating new namespace", ""}},
      {"silent failure", "exit 3\n", {S::OtherError, "", "bwrap failed but printed nothing to stderr", ""}},
      {"killed by a signal", "kill -9 $$\n", {S::OtherError, "", "bwrap failed but printed nothing to stderr", ""}},
      {"output that is not UTF-8", "printf '\\377\\376 setting up uid map' >&2; exit 1\n",
       {S::OtherError, "", "bwrap failed but printed nothing to stderr", ""}},
      {"standard output is not read", "echo 'setting up uid map'; exit 1\n",
       {S::OtherError, "", "bwrap failed but printed nothing to stderr", ""}},
      {"a bubblewrap older than 0.8.0", "echo 'bwrap: Unknown option --disable-userns' >&2; exit 1\n",
       {S::OtherError, "", std::string(bw::kTooOld) + " (bwrap: Unknown option --disable-userns)", ""}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    StandIn s(r.body);
    if (r.expected.status == S::Ok) r.expected.path = (s.dir / "bwrap").string();
    // Compares the whole result, so a stray hint or a path left on a failure fails the row too.
    EXPECT_EQ(bw::probe_bwrap_on(s.path_var(), bw::kProbeDeadline), r.expected);
  }
}

TEST(BwrapProbe, RunsAMinimalSandboxCommand) {
  testing::TempDir out;
  // The quoted "$@" makes printf write one line per argument, so the file shows exactly how the
  // command line was divided. The script then ends with the status of printf, zero, which the
  // probe reads as a pass.
  StandIn s("printf '%s\\n' \"$@\" > '" + (out / "args").string() + "'\n");
  EXPECT_EQ(bw::probe_bwrap_on(s.path_var(), bw::kProbeDeadline).status, S::Ok);
  EXPECT_EQ(testing::read_all(out / "args"),
            "--unshare-user\n--disable-userns\n--die-with-parent\n--ro-bind\n/\n/\n/bin/true\n");
}

TEST(BwrapProbe, AHangingProbeIsKilledAndReaped) {
  testing::TempDir out;
  // $$ is the shell's own process id, and exec keeps it while sleep takes the shell's place. The
  // recorded id is therefore the process that hangs; without exec, sleep would be a child that
  // outlives a killed shell.
  StandIn s("echo $$ > '" + (out / "pid").string() + "'\nexec sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  auto r = bw::probe_bwrap_on(s.path_var(), bw::kProbeDeadline);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, (bw::BwrapProbe{S::OtherError, "", "bwrap probe timed out", ""}));
  // The lower bound shows that the deadline ended the probe and not an early failure; the upper
  // one leaves two seconds for killing and reaping on a busy machine.
  EXPECT_GE(took, bw::kProbeDeadline - std::chrono::milliseconds(50));
  EXPECT_LT(took, bw::kProbeDeadline + std::chrono::milliseconds(2000));
  pid_t pid = std::stoi(testing::read_all(out / "pid"));
  // Gone entirely: a zombie would still answer signal 0.
  EXPECT_EQ(::kill(pid, 0), -1);
  // EPERM would also give -1, but for a process that is still there, so the error number has to be
  // checked as well.
  EXPECT_EQ(errno, ESRCH);
}

TEST(BwrapProbe, NotInstalled) {
  testing::TempDir empty;
  // Three elements without a bwrap: an empty folder, an empty element and a relative folder.
  auto r = bw::probe_bwrap_on(empty.path().string() + "::relative/dir", bw::kProbeDeadline);
  EXPECT_EQ(r.status, S::NotInstalled);
  EXPECT_EQ(bw::probe_json(r).dump(), R"({"status":"not_installed"})");
  EXPECT_EQ(bw::probe_line(r), "bubblewrap ✗ (install via your package manager: `sudo apt install bubblewrap`)");
}

// Empty fields are left out of the JSON instead of being written as "". The line for people shows
// one text per status: the path on success, the hint when namespaces are restricted, the detail
// otherwise.
TEST(BwrapProbe, JsonAndLineForms) {
  struct Row {
    bw::BwrapProbe probe;
    std::string json, line;
  } rows[] = {
      {{S::Ok, "/usr/bin/bwrap", "", ""}, R"({"status":"ok","path":"/usr/bin/bwrap"})", "bubblewrap ✓ (/usr/bin/bwrap)"},
      {{S::UserNsRestricted, "", "d", "h"}, R"({"status":"userns_restricted","detail":"d","fix_hint":"h"})",
       "bubblewrap ⚠ user namespaces restricted — h"},
      {{S::OtherError, "", "boom", ""}, R"({"status":"other_error","detail":"boom"})", "bubblewrap ⚠ boom"},
      {{S::NotSupportedOnPlatform, "", "macOS", ""}, R"({"status":"not_supported_on_platform","detail":"macOS"})",
       "bubblewrap ✗ (macOS)"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(bw::probe_json(r.probe).dump(), r.json);
    EXPECT_EQ(bw::probe_line(r.probe), r.line);
  }
  EXPECT_EQ(std::string(bw::kUserNsFixHint).size(), 255u);
}

TEST(BwrapProbe, RealBubblewrap) {
  auto real = bw::probe_bwrap_on("/usr/bin:/bin", bw::kProbeDeadline);
  // Skips when there is no bubblewrap at all; a machine that has it but restricts user namespaces
  // fails below, with the detail printed.
  if (real.status == S::NotInstalled) GTEST_SKIP() << "bubblewrap is not installed";
  EXPECT_EQ(real.status, S::Ok) << real.detail;
  EXPECT_EQ(real.path, "/usr/bin/bwrap");
}

}  // namespace
}  // namespace holvik
