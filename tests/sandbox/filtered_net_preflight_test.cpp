// The filtered-network preflight against stand-in host programs on a PATH of
// the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "sandbox/filtered_net_preflight.hpp"
#include "support/temp_dir.hpp"
#include "util/format.hpp"

namespace holvik::sandbox::filtered_net {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTail = ". Install the missing host tools and retry.";

struct Preflight : ::testing::Test {
  testing::TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path tun = tmp / "tun";  // a regular file opens read-write like a usable device

  void SetUp() override {
    fs::create_directories(bin);
    testing::write_all(tun, "");
  }
  void script(const std::string& name, const std::string& body) {
    testing::write_all(bin / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  void full_kit() {
    script("bwrap", "echo '  --block-fd FD  --json-status-fd FD'; exit 1");
    for (const char* p : {"slirp4netns", "nsenter", "nft"}) script(p, "exit 0");
    script("unshare", "case \"$*\" in '--user --map-root-user --net /'*/true) ;; *) exit 9 ;; esac");
  }
  PreflightHost host() {
    PreflightHost h;
    h.path_var = "relative/dir::" + bin.string() + ":/nonexistent";
    h.system_dirs = "";  // the stand-ins alone
    h.tun_device = tun;
    h.program_limit = std::chrono::milliseconds(3000);
    return h;
  }
  std::string missing(const PreflightHost& h) {
    auto r = preflight_on(h);
    if (r.ok()) return "";
    std::string text = r.error();
    const std::string head = "Filtered network isolation requires ";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    const std::string tail = text.ends_with(kTail) ? kTail : text.substr(text.find(". "));
    return text.substr(head.size(), text.size() - head.size() - tail.size());
  }
};

TEST_F(Preflight, EverythingPresentSucceeds) {
  full_kit();
  EXPECT_TRUE(preflight_on(host()).ok()) << missing(host());
}

TEST_F(Preflight, EveryMissingItemIsListedInOrder) {
  PreflightHost h = host();
  h.tun_device = tmp / "no-tun";
  EXPECT_EQ(missing(h), util::format("bubblewrap, slirp4netns, usable TUN device ({}: No such file or directory), "
                                     "nsenter, unshare, nft or iptables",
                                     h.tun_device.string()));
  EXPECT_TRUE(preflight_on(h).error().ends_with(
      ". Install the missing host tools, load the TUN driver (as root: modprobe tun) and retry."))
      << preflight_on(h).error();
  full_kit();
  fs::remove(bin / "slirp4netns");
  fs::remove(bin / "nsenter");
  EXPECT_EQ(missing(host()), "slirp4netns, nsenter");
}

TEST_F(Preflight, FollowUpChecksRunOnlyOnFoundPrograms) {
  full_kit();
  struct Row {
    const char* program;
    std::string body;
    const char* item;
  } rows[] = {
      {"bwrap", "echo '--block-fd only'", "bubblewrap with --block-fd and --json-status-fd"},
      {"bwrap", "echo '--json-status-fd' >&2; echo '--block-fd'", "bubblewrap with --block-fd and --json-status-fd"},
      {"bwrap", "sleep 30", "bubblewrap with --block-fd and --json-status-fd"},
      {"unshare", "exit 1", "rootless user+network namespaces"},
      {"unshare", "kill -9 $$", "rootless user+network namespaces"},
      {"unshare", "sleep 30", "rootless user+network namespaces"},
  };
  for (const auto& row : rows) {
    full_kit();
    script(row.program, row.body);
    PreflightHost h = host();
    h.program_limit = std::chrono::milliseconds(500);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(missing(h), row.item) << row.program << ": " << row.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // A file without execute permission is not a program on PATH.
  full_kit();
  fs::permissions(bin / "bwrap", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(missing(host()), "bubblewrap");
}

// Installing packages does not make a TUN device usable: the text names the
// device's own fix, alone when nothing else is missing.
TEST_F(Preflight, AnUnusableTunDeviceNamesItsOwnFix) {
  full_kit();
  fs::permissions(tun, fs::perms::none);
  PreflightHost h = host();
  // Root opens a 0000 file; a folder refuses it too.
  if (::geteuid() == 0) h.tun_device = tmp.path();
  const std::string device = h.tun_device.string();
  const char* reason = ::geteuid() == 0 ? "Is a directory" : "Permission denied";
  EXPECT_EQ(preflight_on(h).error(),
            util::format("Filtered network isolation requires usable TUN device ({}: {}). Make {} "
                         "readable and writable by your user (as root: chmod 0666 {}) and retry.",
                         device, reason, device, device));
  fs::remove(bin / "nsenter");
  EXPECT_TRUE(preflight_on(h).error().ends_with(util::format(
      "nsenter. Install the missing host tools, make {} readable and writable by your user (as root: chmod 0666 {}) "
      "and retry.",
      device, device)))
      << preflight_on(h).error();
}

TEST_F(Preflight, IptablesStandsInForNft) {
  full_kit();
  fs::remove(bin / "nft");
  EXPECT_EQ(missing(host()), "nft or iptables");
  script("iptables", "exit 0");
  EXPECT_TRUE(preflight_on(host()).ok());
}

// A desktop user's PATH lacks /usr/sbin: the firewall tools, slirp4netns,
// nsenter and unshare are still found in the system directories (with only
// /usr/bin on PATH, "nft or iptables" used to be reported missing although
// nftables was installed).
TEST_F(Preflight, HostToolsAreFoundInTheSystemDirectories) {
  EXPECT_EQ(host_tool_path("/a:/b", "/s"), "/a:/b:/s");
  EXPECT_EQ(host_tool_path("", "/s"), "/s");
  script("bwrap", "echo '  --block-fd FD  --json-status-fd FD'");
  fs::path system = tmp / "sbin";
  fs::create_directories(system);
  for (const char* p : {"slirp4netns", "nsenter", "nft"}) {
    testing::write_all(system / p, "#!/bin/sh\nexit 0\n");
    fs::permissions(system / p, fs::perms::owner_all);
  }
  testing::write_all(system / "unshare", "#!/bin/sh\nexit 0\n");
  fs::permissions(system / "unshare", fs::perms::owner_all);
  PreflightHost h = host();
  EXPECT_EQ(missing(h), "slirp4netns, nsenter, unshare, nft or iptables");
  h.system_dirs = system.string();
  EXPECT_TRUE(preflight_on(h).ok()) << missing(h);
  // And by default, on this machine, wherever nft is installed.
  if (fs::exists("/usr/sbin/nft")) {
    PreflightHost real = current_host();
    real.path_var = "/nonexistent";
    real.tun_device = tun;
    real.system_dirs = kSystemDirs;
    std::string text = preflight_on(real).ok() ? "" : preflight_on(real).error();
    EXPECT_EQ(text.find("nft or iptables"), std::string::npos) << text;
  }
}

TEST_F(Preflight, HelpOutputIsCappedButStillSearched) {
  full_kit();
  // Megabytes of help text: read up to the cap, the child is not left
  // blocked on a full pipe.
  script("bwrap", "echo '--block-fd --json-status-fd'; head -c 5000000 /dev/zero");
  EXPECT_TRUE(preflight_on(host()).ok()) << missing(host());
}

}  // namespace
}  // namespace holvik::sandbox::filtered_net
