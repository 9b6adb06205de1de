/*
 * Checks the switch that opens the graphics driver's capability nodes to unprivileged programs and
 * closes them again. Host pairs a file system root with a PATH list, so status, enable and disable
 * can be pointed at a temporary folder and a fake pkexec. That fake only records its arguments,
 * and the recorded script is compared with the full texts kept here. A separate test runs both
 * scripts for real in a private mount namespace, installation first and removal after it. The
 * command tests go through the dispatcher, which takes no Host, so they set the PATH of the
 * process instead.
 */
#include "gpu_cap/gpu_cap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "commands/gpu_commands.hpp"
#include "support/command_calls.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace holvik::gpu_cap {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A pkexec stand-in: records its arguments (NUL-separated) and ends as the
// file `mode` says: an exit code, "signal", or "block" (waits on a FIFO
// until the test writes to it, then exits 0). It uses shell built-ins only,
// since PATH holds nothing but its own directory.
constexpr const char* kStandIn = R"(#!/bin/sh
d=${0%/*}
printf '%s\0' "$@" > "$d/argv"
read mode < "$d/mode"
case "$mode" in
  signal) kill -TERM $$ ;;
  block) read x < "$d/fifo"; exit 0 ;;
  *) exit "$mode" ;;
esac
)";

// Owns a folder that is both the whole PATH and the place where the script keeps its files, which
// it finds through its own location.
struct StandIn {
  TempDir dir;
  StandIn(const std::string& mode) {
    testing::write_all(dir / "pkexec", kStandIn);
    // Writing the file does not make it executable, and it has to be for the script to be started.
    fs::permissions(dir / "pkexec", fs::perms::owner_all);
    set_mode(mode);
  }
  // The newline is needed for the shell's `read` to see a complete line. The mode can be changed
  // between runs, as the script reads it afresh each time.
  void set_mode(const std::string& mode) { testing::write_all(dir / "mode", mode + "\n"); }
  std::string path_list() const { return dir.path().string(); }
  // The script writes its arguments before anything else, so this turns true even while it is
  // still blocked.
  bool called() const { return fs::exists(dir / "argv"); }
  // Each argument ends in a NUL, so the text splits without loss even where an argument holds
  // spaces or newlines. For "-c\0x\0" the first NUL is at 2, which gives "-c", and the next search
  // starts at 3.
  std::vector<std::string> argv() const {
    std::string all = testing::read_all(dir / "argv");
    std::vector<std::string> out;
    size_t i = 0;
    while (i < all.size()) {
      size_t j = all.find('\0', i);
      out.push_back(all.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
};

// The fixed texts, written out in full: a change to any byte of what runs
// as root must show up here.
const std::string kRule =
    "# holvik Desktop \u2014 loosen /dev/nvidia-caps/nvidia-cap{1,2} from\n"
    "# root-only to world-readable so unprivileged (incl. sandboxed)\n"
    "# processes can run nvidia-smi / NVML.\n"
    "#\n"
    "# Managed by holvik-desktop. Remove this file + reload udev to\n"
    "# revert to stock NVIDIA perms, or use the in-app Advanced \u2192\n"
    "# System \u2192 GPU access toggle.\n"
    "KERNEL==\"nvidia-caps/nvidia-cap1\", MODE=\"0644\"\n"
    "KERNEL==\"nvidia-caps/nvidia-cap2\", MODE=\"0644\"";

// The shared end of both scripts. It is skipped where udevadm is missing, and `|| true` keeps a
// failing udevadm from ending a script that runs under `set -e`.
const std::string kUdevTail =
    "if command -v udevadm >/dev/null 2>&1; then\n"
    "udevadm control --reload-rules >/dev/null 2>&1 || true\n"
    "udevadm trigger --subsystem-match=nvidia-caps >/dev/null 2>&1 || true\n"
    "fi\n";

// The quoted heredoc marker makes the shell copy the rule text without expanding anything in it.
// kRule has no newline at its end, so one is added to put the marker on its own line. A missing
// node is passed over by the `|| true`.
const std::string kInstall =
    "set -e\n"
    "mkdir -p /etc/udev/rules.d\n"
    "cat > /etc/udev/rules.d/99-holvik-nvidia-caps.rules <<'HOLVIK_EOF'\n" +
    kRule +
    "\n"
    "HOLVIK_EOF\n"
    "# Apply perms RIGHT NOW. `udevadm trigger` alone is\n"
    "# unreliable for MODE changes on pre-existing character\n"
    "# device nodes \u2014 it fires events but the kernel won't\n"
    "# always re-apply MODE to devices already open. Inline\n"
    "# chmod is idempotent and guarantees immediate effect.\n"
    "[ -e /dev/nvidia-caps/nvidia-cap1 ] && chmod 644 /dev/nvidia-caps/nvidia-cap1 || true\n"
    "[ -e /dev/nvidia-caps/nvidia-cap2 ] && chmod 644 /dev/nvidia-caps/nvidia-cap2 || true\n" +
    kUdevTail;

// `rm -f` succeeds without the file as well, so removal can be repeated. The two nodes get
// different modes back, 400 and 444.
const std::string kRemove =
    "set -e\n"
    "rm -f /etc/udev/rules.d/99-holvik-nvidia-caps.rules\n"
    "# Restore stock NVIDIA perms now, not on next reboot.\n"
    "# cap1 is root-only (0400) by default; cap2 is world-\n"
    "# readable (0444). Setting explicitly so the revert is\n"
    "# immediate and doesn't rely on udev re-firing.\n"
    "[ -e /dev/nvidia-caps/nvidia-cap1 ] && chmod 400 /dev/nvidia-caps/nvidia-cap1 || true\n"
    "[ -e /dev/nvidia-caps/nvidia-cap2 ] && chmod 444 /dev/nvidia-caps/nvidia-cap2 || true\n" +
    kUdevTail;

TEST(GpuCapScripts, AreByteForByteTheFixedTexts) {
  EXPECT_EQ(rule_text(), kRule);
  EXPECT_EQ(install_script(), kInstall);
  EXPECT_EQ(removal_script(), kRemove);
}

// A fixture root: each entry is a host path and what to put there.
struct Node {
  // An absolute path as the host would see it. `mode` counts only for files and `link_to` only for
  // links.
  std::string path;
  enum { kDir, kFile, kLink } kind;
  mode_t mode = 0;
  std::string link_to = {};
};

fs::path make_root(const TempDir& dir, const std::vector<Node>& nodes) {
  for (const auto& n : nodes) {
    // The leading slash must go, because joining an absolute path would discard the temporary
    // folder and name the real host path.
    fs::path p = dir.path() / fs::path(n.path).relative_path();
    fs::create_directories(p.parent_path());
    if (n.kind == Node::kDir) fs::create_directories(p);
    if (n.kind == Node::kFile) {
      // The mode is set after writing, by chmod, so that the umask cannot cut it down and a mode
      // such as 0400 does not get in the way of the write.
      testing::write_all(p, "");
      ::chmod(p.c_str(), n.mode);
    }
    // The target is stored as given, so "../real-cap" leads from the nvidia-caps folder to
    // dev/real-cap inside the fixture root.
    if (n.kind == Node::kLink) fs::create_symlink(n.link_to, p);
  }
  return dir.path();
}

TEST(GpuCapStatus, ReadsTheDriverNodesAndRuleUnderTheRoot) {
  using O = std::optional<uint32_t>;
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    bool with_pkexec;
    bool present, rule;
    // Empty when the node is absent, and also when it is a link that leads nowhere.
    O cap1, cap2;
    // The stock pair 0400 and 0444 does not count as readable, so an open second node is not
    // enough. A first node with 04755 and no second one does count, so a missing node is no bar.
    bool readable;
  };
  const Case cases[] = {
      {"nothing", {}, false, false, false, {}, {}, false},
      {"proc entry", {{"/proc/driver/nvidia", Node::kDir}}, true, true, false, {}, {}, false},
      {"control node", {{"/dev/nvidiactl", Node::kFile, 0666}}, false, true, false, {}, {}, false},
      {"stock modes",
       {{"/dev/nvidiactl", Node::kFile, 0666},
        {"/dev/nvidia-caps/nvidia-cap1", Node::kFile, 0400},
        {"/dev/nvidia-caps/nvidia-cap2", Node::kFile, 0444}},
       true, true, false, O(0400), O(0444), false},
      {"opened with the rule",
       {{"/proc/driver/nvidia", Node::kDir},
        {"/etc/udev/rules.d/99-holvik-nvidia-caps.rules", Node::kFile, 0644},
        {"/dev/nvidia-caps/nvidia-cap1", Node::kFile, 0644},
        {"/dev/nvidia-caps/nvidia-cap2", Node::kFile, 0644}},
       true, true, true, O(0644), O(0644), true},
      {"set-id bits kept, link followed",
       {{"/dev/real-cap", Node::kFile, 04755},
        {"/dev/nvidia-caps/nvidia-cap1", Node::kLink, 0, "../real-cap"}},
       false, false, false, O(04755), {}, true},
      {"dangling link", {{"/dev/nvidia-caps/nvidia-cap1", Node::kLink, 0, "../gone"}}, false, false, false, {}, {},
       false},
  };
  StandIn pkexec("0");
  for (const auto& c : cases) {
    TempDir dir;
    // A PATH list naming a folder that does not exist stands for a host without pkexec.
    Host host{make_root(dir, c.nodes), c.with_pkexec ? pkexec.path_list() : "/nonexistent"};
    GpuCapStatus s = status(host);
    EXPECT_EQ(s.nvidia_present, c.present) << c.name;
    EXPECT_EQ(s.rule_installed, c.rule) << c.name;
    EXPECT_EQ(s.cap1_mode, c.cap1) << c.name;
    EXPECT_EQ(s.cap2_mode, c.cap2) << c.name;
    EXPECT_EQ(s.unprivileged_readable, c.readable) << c.name;
    EXPECT_EQ(s.pkexec_available, c.with_pkexec) << c.name;
  }
}

TEST(GpuCapStatus, JsonKeysInOrder) {
  // JSON has no octal numbers, so 0644 appears as 6*64 + 4*8 + 4 = 420. An absent mode stays in
  // the object as null.
  GpuCapStatus s{true, true, 0644, std::nullopt, true, false};
  EXPECT_EQ(commands::gpu_status_json(s).dump(),
            R"({"nvidia_present":true,"rule_installed":true,"cap1_mode":420,"cap2_mode":null,)"
            R"("unprivileged_readable":true,"pkexec_available":false})");
}

TEST(GpuCapPkexec, PassesTheScriptAsOneArgumentAndMapsItsExit) {
  struct Case {
    std::string mode;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"0", ""},
      {"126", "installing udev rule failed: pkexec exited 126 (you cancelled the password prompt)"},
      {"127",
       "installing udev rule failed: pkexec exited 127 (not authorised or no graphical pkexec agent running, or a "
       "command of the script was not found)"},
      {"1", "installing udev rule failed: pkexec exited 1"},
      {"signal", "installing udev rule failed: pkexec exited -1"},
  };
  TempDir root;
  // Enabling is refused without a sign of the driver, so the root needs one for pkexec to be
  // reached at all.
  make_root(root, {{"/proc/driver/nvidia", Node::kDir}});
  for (const auto& c : cases) {
    StandIn pkexec(c.mode);
    auto result = enable(Host{root.path(), pkexec.path_list()});
    EXPECT_EQ(result.ok() ? "" : result.error(), c.error) << c.mode;
    if (result.ok()) {
      EXPECT_TRUE(result->nvidia_present);
    }
    auto argv = pkexec.argv();
    // Has to stop the test on a mismatch, since the elements are indexed next.
    ASSERT_EQ(argv.size(), 3u) << c.mode;
    EXPECT_EQ(argv[0], "/bin/sh");
    EXPECT_EQ(argv[1], "-c");
    // The whole script must arrive as one argument, because `sh -c` takes its commands from a
    // single one.
    EXPECT_EQ(argv[2], kInstall);
  }
}

TEST(GpuCapPkexec, RefusalsBeforeAnythingRuns) {
  TempDir bare;
  StandIn pkexec("0");
  // Enabling needs the driver; pkexec is never started without it.
  auto no_driver = enable(Host{bare.path(), pkexec.path_list()});
  ASSERT_FALSE(no_driver.ok());
  EXPECT_EQ(no_driver.error(), "NVIDIA driver not detected on this host.");
  // The missing record shows that the refusal came before any start of pkexec.
  EXPECT_FALSE(pkexec.called());
  // Disabling needs no driver, only pkexec on PATH.
  auto no_pkexec = disable(Host{bare.path(), "/nonexistent:relative/dir"});
  ASSERT_FALSE(no_pkexec.ok());
  EXPECT_EQ(no_pkexec.error(),
            "pkexec not found on PATH. Install polkit (e.g. `sudo apt install policykit-1` on Debian/Ubuntu) or "
            "apply the udev rule manually \u2014 see the README.");
  pkexec.set_mode("127");
  auto agentless = disable(Host{bare.path(), pkexec.path_list()});
  ASSERT_FALSE(agentless.ok());
  // A search limited to position 0 gives 0 only if the text starts with the phrase; the
  // explanation in brackets is left open.
  EXPECT_EQ(agentless.error().rfind("removing udev rule failed: pkexec exited 127 (", 0), 0u);
  EXPECT_EQ(pkexec.argv().at(2), kRemove);
}

// The scripts run for real, as root inside a private mount namespace: a
// tmpfs covers the rules directory (all of /etc when the host has no udev
// directory) and /dev, where fake capability nodes stand in for the driver's.
// pkexec is not involved: its stand-in recorded what would run as root.
constexpr const char* kNamespaceRun = R"SH(
set -eu
mount --make-rprivate /
if [ -d /etc/udev/rules.d ]; then mount -t tmpfs tmpfs /etc/udev/rules.d; else mount -t tmpfs tmpfs /etc; fi
mount -t tmpfs tmpfs /dev
# Character nodes (the null device's numbers) where this namespace may make
# them; plain files otherwise.
node() { mknod -m "$2" "$1" c 1 3 2>/dev/null || { : > "$1"; chmod "$2" "$1"; }; }
node /dev/null 666
if [ "$3" = nodes ]; then
  mkdir /dev/nvidia-caps
  node /dev/nvidia-caps/nvidia-cap1 400
  node /dev/nvidia-caps/nvidia-cap2 444
fi
rule=/etc/udev/rules.d/99-holvik-nvidia-caps.rules
modes() { for n in 1 2; do stat -c %a /dev/nvidia-caps/nvidia-cap$n 2>/dev/null || echo none; done | tr '\n' ' '; }
/bin/sh -c "$1"; echo "enable-exit $?"
echo "modes $(modes)"
cat "$rule"
echo "--"
/bin/sh -c "$2"; echo "disable-exit $?"
echo "modes $(modes)"
[ -e "$rule" ] && echo "rule present" || echo "rule absent"
)SH";

TEST(GpuCapScripts, RunInAMountNamespaceSetAndRestoreTheModes) {
  // Root needs only a mount namespace. Other users also get a user namespace in which they appear
  // as root, where making device nodes may be refused; the script then falls back to plain files.
  std::vector<std::string> unshare = {"/usr/bin/unshare", "-m"};
  if (::geteuid() != 0) unshare = {"/usr/bin/unshare", "-rm"};
  // The heredoc ends the rule with a newline, and `cat` prints it.
  const std::string rule_file = kRule + "\n";
  struct Case {
    const char* nodes;
    std::string expected;
  };
  // With nodes, the modes go from 400 and 444 to 644 and 644 and back again. Without them both
  // scripts must still exit with 0. The space before each line end is the last newline turned into
  // a space by `tr`.
  const Case cases[] = {
      {"nodes", "enable-exit 0\nmodes 644 644 \n" + rule_file + "--\ndisable-exit 0\nmodes 400 444 \nrule absent\n"},
      {"none", "enable-exit 0\nmodes none none \n" + rule_file + "--\ndisable-exit 0\nmodes none none \nrule absent\n"},
  };
  for (const auto& c : cases) {
    auto argv = unshare;
    // After `-c` and the script, "run" becomes `$0`, so the installation is `$1`, the removal `$2`
    // and the choice of nodes `$3`.
    argv.insert(argv.end(), {"/bin/sh", "-c", kNamespaceRun, "run", install_script(), removal_script(), c.nodes});
    auto r = testing::run_process(argv, {});
    // Only a refused permission skips the test; other failures go on to the checks below.
    if (r.status != 0 && r.err.find("Operation not permitted") != std::string::npos)
      GTEST_SKIP() << "no mount namespaces here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expected) << c.nodes << "\n" << r.err;
  }
}

// Through the dispatcher: the commands answer from a task, so the window's
// thread is free while the password prompt is open.
TEST(GpuCapCommands, WaitOffTheWindowThreadOneChangeAtATime) {
  StandIn pkexec("block");
  ::mkfifo((pkexec.dir / "fifo").c_str(), 0600);
  // Whatever happens below, the stand-in is let go (a reader waiting on the
  // FIFO gets its line; without one, the open fails and nothing waits).
  struct Release {
    fs::path fifo;
    ~Release() {
      // Without O_NONBLOCK, opening a FIFO for writing would hang when no reader is left.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        (void)!::write(fd, "go\n", 3);
        ::close(fd);
      }
    }
  } release{pkexec.dir / "fifo"};
  testing::ScopedEnv path("PATH", pkexec.path_list());
  auto host = std::make_shared<testing::RecordingHost>();
  shell::AppHandle app(host);

  auto first = std::make_shared<testing::RecordingResponder>();
  shell::Invocation inv{"gpu_cap_disable", Json::object(), false, app, first};
  ASSERT_TRUE(commands::invoke_handler(inv));
  // The dispatcher returned while pkexec still waits.
  for (int i = 0; i < 1000 && !pkexec.called(); ++i) ::usleep(10000);
  ASSERT_TRUE(pkexec.called());
  EXPECT_FALSE(first->settled());

  auto second = std::make_shared<testing::RecordingResponder>();
  shell::Invocation inv2{"gpu_cap_enable", Json::object(), false, app, second};
  // The dispatcher accepts this call too; the refusal comes through its responder. An enable is
  // turned away while a disable waits, so both share one limit.
  ASSERT_TRUE(commands::invoke_handler(inv2));
  ASSERT_TRUE(second->wait());
  EXPECT_FALSE(second->ok());
  EXPECT_EQ(second->value(), "another GPU access change is already waiting for authorisation");

  testing::write_all(pkexec.dir / "fifo", "go\n");
  ASSERT_TRUE(first->wait(std::chrono::seconds(10)));
  ASSERT_TRUE(first->ok()) << first->value().dump();
  EXPECT_EQ(first->value()["pkexec_available"], true);
  // A second start of pkexec would have overwritten the record, so finding the removal script here
  // shows that the refused enable never got that far.
  EXPECT_EQ(pkexec.argv().at(2), kRemove);

  // The status command answers at once.
  auto status = testing::command_ok(app, "gpu_cap_status");
  EXPECT_EQ(status["pkexec_available"], true);
}

TEST(GpuCapCommands, EnableWithoutTheDriverFailsWithItsText) {
  // The command looks at the real file system, so this case can only be tested on a machine
  // without the driver.
  if (fs::exists("/proc/driver/nvidia") || fs::exists("/dev/nvidiactl")) GTEST_SKIP() << "this host has the driver";
  StandIn pkexec("0");
  testing::ScopedEnv path("PATH", pkexec.path_list());
  auto host = std::make_shared<testing::RecordingHost>();
  shell::AppHandle app(host);
  auto r = std::make_shared<testing::RecordingResponder>();
  shell::Invocation inv{"gpu_cap_enable", Json::object(), false, app, r};
  ASSERT_TRUE(commands::invoke_handler(inv));
  ASSERT_TRUE(r->wait());
  EXPECT_EQ(r->value(), "NVIDIA driver not detected on this host.");
  // pkexec is available here, so the missing driver alone caused the refusal.
  EXPECT_FALSE(pkexec.called());
}

}  // namespace
}  // namespace holvik::gpu_cap
