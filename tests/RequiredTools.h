// Tests that run a program of another package (a client, a monitoring
// tool, a service manager's helper) skip where it is not installed, saying
// which.  A run that has installed them all says so with
// PELLARK_REQUIRE_TOOLS=1 (.ci/run does): there a missing program fails the
// test instead, since a skip would hide a broken install step.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace pellark::test {

inline bool ToolsRequired() {
  const char* required = std::getenv("PELLARK_REQUIRE_TOOLS");
  return required != nullptr && std::strcmp(required, "1") == 0;
}

}  // namespace pellark::test

// Skips the current test (fails it where tools are required) unless
// `installed`; `what` names the program and its package.
#define REQUIRE_TOOL(installed, what)                                    \
  do {                                                                   \
    if (!(installed)) {                                                  \
      if (::pellark::test::ToolsRequired()) {                            \
        FAIL() << what << " is not installed, and this run requires it " \
               << "(PELLARK_REQUIRE_TOOLS=1)";                           \
      }                                                                  \
      GTEST_SKIP() << what << " is not installed";                       \
    }                                                                    \
  } while (0)
