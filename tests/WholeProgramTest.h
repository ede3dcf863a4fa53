// The fixture of the whole-program tests: a private network namespace (the
// test is skipped without one), a temporary directory, and the checks every
// such test makes of the real daemon.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/DaemonHarness.h"
#include "tests/PrivateNetwork.h"

namespace pellark::test {

// ThreadSanitizer's runtime holds a signal until the thread it lands on
// reaches one of its own checkpoints, which can take a second: a bound on
// what a signal sets off allows that much more.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kSignalDelay{1500};
#else
inline constexpr std::chrono::milliseconds kSignalDelay{0};
#endif

class WholeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }

  // SIGTERM ends the daemon with status 0 within `limit`.
  static void ExpectSigtermEndsWithStatus0(DaemonProcess& daemon,
                                           std::chrono::milliseconds limit = 3s) {
    const auto status = daemon.Terminate(limit);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(status->Succeeded()) << "status " << status->code << ", signal " << status->signal;
  }

  // Sends `request` and reads until `expected` bytes arrived or the stream ends.
  static std::string Ask(const Fd& client, const std::string& request, std::size_t expected) {
    if (!SendAll(client.Get(), request)) return "<send failed>";
    return ReadBytes(client.Get(), expected, 3s);
  }

  TempDir dir_;
};

}  // namespace pellark::test
