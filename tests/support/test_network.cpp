/*
 * Reruns the current test in private network and mount namespaces, where reserved addresses sit on
 * the loopback interface and test host names resolve to them. The outer process starts the test
 * binary again under unshare with a filter for that one test, and environment variables tell the
 * inner run where it is. A test must ask in_test_network before calling rerun_in_test_network, or
 * each rerun would start another.
 */
#include "support/test_network.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace holvik::testing {
namespace {

constexpr const char* kMarker = "HOLVIK_IN_TEST_NETWORK";

// Bound over /etc/hosts inside the mount namespace only. mixed.test is listed twice, so it
// resolves to a loopback address as well as a non-loopback one.
constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost ip6-localhost ip6-loopback\n"
    "192.0.2.1 upstream.test mixed.test\n"
    "127.0.0.1 mixed.test\n"
    "2001:db8::1 upstream6.test\n"
    "10.77.0.1 lan.test\n"
    "169.254.169.254 metadata.test\n"
    "0.0.0.0 zero.test\n";

// Runs in the new namespaces, then becomes the test binary.
constexpr const char* kSetUp =
    "set -e\n"
    "ip link set lo up\n"
    "ip addr add 192.0.2.1/32 dev lo\n"
    "ip addr add 10.77.0.1/32 dev lo\n"
    "ip addr add 169.254.169.254/32 dev lo\n"
    "ip -6 addr add 2001:db8::1/128 dev lo nodad\n"
    "mount --bind \"$HOLVIK_TEST_HOSTS\" /etc/hosts\n"
    "exec \"$@\"\n";

}  // namespace

bool in_test_network() {
  if (getenv(kMarker) == nullptr) return false;
  // Tells the outer run that the test was found and ran in here.
  if (const char* ran = getenv("HOLVIK_TEST_NETWORK_RAN")) std::ofstream{ran};
  return true;
}

const char* test_bind_address() { return in_test_network() ? "0.0.0.0" : "127.0.0.1"; }

bool rerun_in_test_network() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // There is no current test outside a running one, hence nothing to filter for.
  if (!info) return false;
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

  char dir_template[] = "/tmp/holvik-test-network-XXXXXX";
  if (!mkdtemp(dir_template)) return false;
  const std::filesystem::path dir = dir_template;
  const std::string hosts = (dir / "hosts").string();
  std::ofstream(hosts) << kHosts;

  std::vector<std::string> argv = {"/usr/bin/unshare"};
  // New network and mount namespaces need privileges, which an ordinary user gets by becoming root
  // in a user namespace of its own.
  if (geteuid() != 0) {
    argv.push_back("--user");
    argv.push_back("--map-root-user");
  }
  // The final "sh" becomes $0 of the script, so "$@" starts with the test binary appended next.
  for (const char* a : {"--net", "--mount", "--", "/bin/sh", "-c", kSetUp, "sh"}) argv.emplace_back(a);
  std::error_code ec;
  // Resolved here, because in the child /proc/self/exe would name a different program.
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe", ec).string());
  argv.push_back(filter);
  const std::string ran = (dir / "ran").string();
  std::vector<std::string> env = {std::string(kMarker) + "=1", "HOLVIK_TEST_HOSTS=" + hosts,
                                  "HOLVIK_TEST_NETWORK_RAN=" + ran};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);

  // These arrays point into the strings of argv and env, so neither vector may change before the
  // spawn.
  std::vector<char*> args, vars;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) vars.push_back(e.data());
  vars.push_back(nullptr);
  pid_t pid = -1;
  bool passed = false;
  if (int err = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), vars.data()); err != 0) {
    ADD_FAILURE() << "could not start " << args[0] << ": " << std::strerror(err);
  } else {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 0 is not enough: a filter that matches nothing can also exit with 0. The "ran"
    // file, created by in_test_network, proves the test got there, and must be checked before the
    // directory is removed.
    passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists(ran, ec);
    // A crash prints nothing of its own in there: say how the run ended.
    if (WIFSIGNALED(status))
      ADD_FAILURE() << "the run in the test network was killed by signal " << WTERMSIG(status) << " ("
                    << strsignal(WTERMSIG(status)) << ")";
    else if (!passed && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      ADD_FAILURE() << "the test did not run in the test network";
  }
  std::filesystem::remove_all(dir, ec);
  return passed;
}

}  // namespace holvik::testing
