#pragma once
// A test network with hosts that are not this machine's loopback, for tests
// whose peers must look remote (the filtering proxy refuses every loopback,
// unspecified and link-local destination).
//
// A test that needs it starts with HOLVIK_IN_TEST_NETWORK(): outside the
// test network the test runs itself again (just this one test, same binary)
// in a fresh network and mount namespace (and a user namespace when not
// root, so it works unprivileged), then passes or fails with that run. In
// there, lo is up and also carries the addresses below, and /etc/hosts is
// replaced by one that names them. Nothing outside the namespace changes,
// and everything is gone when the run ends.
//
//   kTestHost        192.0.2.1        "upstream.test" (and, with loopback, "mixed.test")
//   kTestHost6       2001:db8::1      "upstream6.test"
//   kLanHost         10.77.0.1        "lan.test"      (a private LAN address)
//   kMetadataHost    169.254.169.254  "metadata.test" (link-local, listening is possible)
//   "localhost", "ip6-localhost" as usual; "zero.test" is 0.0.0.0.
//
// Servers meant to be reached there bind the wildcard address (see
// test_bind_address()).
#include <string>

namespace holvik::testing {

inline constexpr const char* kTestHost = "192.0.2.1";
inline constexpr const char* kTestHost6 = "2001:db8::1";
inline constexpr const char* kLanHost = "10.77.0.1";
inline constexpr const char* kMetadataHost = "169.254.169.254";

bool in_test_network();

// Runs the current test again inside the test network; true when it passed
// there. Failures to set the network up are reported as failures.
bool rerun_in_test_network();

// The address test servers bind: the wildcard inside the test network, else
// 127.0.0.1.
const char* test_bind_address();

}  // namespace holvik::testing

#define HOLVIK_IN_TEST_NETWORK()                                                         \
  do {                                                                                   \
    if (!::holvik::testing::in_test_network()) {                                         \
      EXPECT_TRUE(::holvik::testing::rerun_in_test_network()) << "failed in the test network"; \
      return;                                                                            \
    }                                                                                    \
  } while (0)
