// The device rows against the real file system: the test re-runs itself in a
// private user and mount namespace with tmpfs over /dev, /sys/module, /opt and
// /run, where it places stand-ins for device nodes, modules and sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "frameworks/catalog.hpp"
#include "support/process.hpp"

namespace holvik::frameworks {
namespace {

namespace fs = std::filesystem;
using K = FrameworkBind::Kind;

// The order matters: the old /dev is bound to a side folder before tmpfs hides it, since the real
// null and urandom nodes are bound back from there. The remaining nodes are plain files. The final
// exec replaces the shell, so the exit status of the inner test run becomes that of the whole
// command.
constexpr const char* kSetup = R"SH(
set -e
keep=$(mktemp -d)
mount --rbind /dev "$keep"
mount -t tmpfs tmpfs /dev
touch /dev/null /dev/urandom
mount --bind "$keep/null" /dev/null
mount --bind "$keep/urandom" /dev/urandom
touch /dev/video0 /dev/video1 /dev/ttyUSB0 /dev/ttyS0 /dev/hidraw0 /dev/kfd
mkdir -p /dev/dri/by-path /dev/snd
touch /dev/dri/renderD128
mount -t tmpfs tmpfs /sys/module
mkdir /sys/module/i915
mount -t tmpfs tmpfs /opt
mkdir /opt/rocm-6.0.0
mount -t tmpfs tmpfs /run
mkdir -p /run/pcscd /run/cups /run/media/holvik-test /run/user/4242/pulse
touch /run/pcscd/pcscd.comm /run/cups/cups.sock
exec "$0" --gtest_also_run_disabled_tests --gtest_filter=DeviceRowsLive.DISABLED_InsideNamespace
)SH";

// Kind and path must both match, so a path bound with the wrong kind counts as missing.
bool has(const std::vector<FrameworkBind>& binds, K kind, const char* path) {
  return std::find(binds.begin(), binds.end(), FrameworkBind{kind, path}) != binds.end();
}

TEST(DeviceRowsLive, DetectAndBindInsideANamespace) {
  // A trial run with a harmless command: if the namespaces cannot be had, the test is skipped and
  // not failed.
  if (testing::run_process({"/usr/bin/unshare", "-Urm", "/bin/true"}, {}).status != 0)
    GTEST_SKIP() << "unprivileged user and mount namespaces are not available";
  // Resolved here because /proc/self/exe would name the shell once the script is running. As the
  // first argument after the script it becomes "$0".
  auto self = fs::read_symlink("/proc/self/exe").string();
  auto run = testing::run_process({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", kSetup, self},
                                  {"HOLVIK_DEVICE_NAMESPACE=1", "USER=holvik-test", "XDG_RUNTIME_DIR=/run/user/4242"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // A gtest run whose filter matches nothing also exits with 0, so the output must show that one
  // test really passed.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
}

// The inner half. Its DISABLED_ prefix keeps it out of ordinary runs; the script switches it on by
// flag and filter.
TEST(DeviceRowsLive, DISABLED_InsideNamespace) {
  ASSERT_TRUE(std::getenv("HOLVIK_DEVICE_NAMESPACE"));
  auto host = discovery::Host::current();
  auto binds = [&](const char* id) { return binds_of(*find_framework(id), host, BindMode::Create); };
  auto detected = [&](const char* id) { return detect(*find_framework(id), host); };

  EXPECT_TRUE(detected("camera"));
  auto camera = binds("camera");
  EXPECT_TRUE(has(camera, K::Rw, "/dev/video0") && has(camera, K::Rw, "/dev/video1"));

  EXPECT_EQ(binds("usb-serial"), std::vector<FrameworkBind>{FrameworkBind::rw("/dev/ttyUSB0")});

  EXPECT_TRUE(detected("gpu-amd-rocm"));
  EXPECT_TRUE(detected("gpu-intel"));
  auto gpus = binds_for(host, {"gpu-amd-rocm", "gpu-intel"});
  EXPECT_TRUE(has(gpus, K::Rw, "/dev/kfd") && has(gpus, K::Rw, "/dev/dri/renderD128") &&
              has(gpus, K::Rw, "/dev/dri/by-path") && has(gpus, K::Ro, "/sys/module/i915"));
  // Both rows want this node, and the merged list must hold it once.
  EXPECT_EQ(std::count_if(gpus.begin(), gpus.end(), [](auto& b) { return b.path == "/dev/dri/renderD128"; }), 1);

  EXPECT_TRUE(detected("microphone"));
  auto mic = binds("microphone");
  EXPECT_TRUE(has(mic, K::Rw, "/run/user/4242/pulse") && has(mic, K::Rw, "/dev/snd"));

  EXPECT_TRUE(detected("usb-storage"));
  EXPECT_TRUE(has(binds("usb-storage"), K::Rw, "/run/media/holvik-test"));

  EXPECT_TRUE(detected("smartcard"));
  auto card = binds("smartcard");
  EXPECT_TRUE(has(card, K::Rw, "/run/pcscd/pcscd.comm") && has(card, K::Rw, "/dev/hidraw0"));
  EXPECT_TRUE(detected("printer-cups"));
  // Where /var/run leads to /run, both names of the socket are bound.
  if (fs::is_symlink("/var/run")) {
    EXPECT_EQ(binds("printer-cups").size(), 2u);
  }

  // /usr and /proc are still the host's own, so the negative check holds only where neither path
  // exists.
  if (!fs::exists("/usr/bin/nvidia-smi") && !fs::exists("/proc/driver/nvidia")) {
    EXPECT_FALSE(detected("gpu-nvidia"));
  }
  auto defaults = default_framework_ids(host);
  EXPECT_NE(std::find(defaults.begin(), defaults.end(), "gpu-intel"), defaults.end());
  // The camera was detected above but is off by default, so detection alone does not put it here.
  EXPECT_EQ(std::find(defaults.begin(), defaults.end(), "camera"), defaults.end());
}

}  // namespace
}  // namespace holvik::frameworks
