// Tests that need the fixed port 9300 run in a network namespace of their
// own: each test process enters a fresh one before main() (as root directly,
// otherwise inside a new user namespace) and brings its loopback up, so tests
// run in parallel and never touch the host's port 9300.
#pragma once

#include <string>

namespace pellark::test {

// Whether this process runs in its private network namespace; if not,
// PrivateNetworkError() says why.
bool InPrivateNetwork();
const std::string& PrivateNetworkError();

}  // namespace pellark::test

// Skips the current test when the namespace could not be made.
#define REQUIRE_PRIVATE_NETWORK()                                                                 \
  do {                                                                                            \
    if (!::pellark::test::InPrivateNetwork()) {                                                   \
      GTEST_SKIP() << "no private network namespace: " << ::pellark::test::PrivateNetworkError(); \
    }                                                                                             \
  } while (0)
