#include "daemon/Watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>

namespace pellark {
namespace {

using namespace std::chrono_literals;

// WATCHDOG_USEC (and WATCHDOG_PID) as a service manager may set them, and
// what the daemon makes of them: the ping interval (0: off) and what the
// start line says.
struct ReadCase {
  const char* name;
  const char* usec;  // nullptr: unset
  const char* pid;   // nullptr: unset; "self": this process's; "other": another's
  std::chrono::microseconds interval;
  const char* said;
  friend void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }
};

class WatchdogReadTest : public ::testing::TestWithParam<ReadCase> {
 protected:
  void SetUp() override {
    const ReadCase& c = GetParam();
    if (c.usec != nullptr) ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (c.pid != nullptr) {
      const std::string self = std::to_string(::getpid());
      // Another process's: init's, or 2 where this process is PID 1 itself
      // (a PID namespace of its own).
      const std::string other = ::getpid() == 1 ? "2" : "1";
      const std::string pid = c.pid;
      ::setenv("WATCHDOG_PID", pid == "self" ? self.c_str() : pid == "other" ? other.c_str() : c.pid,
               1);
    }
  }
  void TearDown() override {
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
};

TEST_P(WatchdogReadTest, TakesOnlyASaneTime) {
  const ReadCase& c = GetParam();
  const WatchdogPing watchdog;
  EXPECT_EQ(watchdog.Enabled(), c.interval.count() > 0);
  EXPECT_EQ(watchdog.Interval().count(), c.interval.count());
  EXPECT_EQ(watchdog.Timeout().count(), watchdog.Enabled() ? c.interval.count() * 4 : 0);
  EXPECT_EQ(watchdog.Description(), c.said);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchdogReadTest,
    ::testing::Values(
        ReadCase{"Unset", nullptr, nullptr, 0us, ""},
        ReadCase{"TenSeconds", "10000000", nullptr, 2500ms, "a watchdog of 10.0 s"},
        ReadCase{"Shortest", "100000", nullptr, 25ms, "a watchdog of 0.1 s"},
        ReadCase{"TenYears", "315360000000000", nullptr, 78840000000000us,
                 "a watchdog of 315360000.0 s"},
        ReadCase{"OwnPid", "2000000", "self", 500ms, "a watchdog of 2.0 s"},
        // Meant for another process: nothing to say.
        ReadCase{"AnotherPid", "2000000", "other", 0us, ""},
        ReadCase{"PidNoNumber", "2000000", "12x", 0us,
                 "WATCHDOG_USEC ignored (WATCHDOG_PID is not a process ID)"},
        ReadCase{"One", "1", nullptr, 0us,
                 "WATCHDOG_USEC=1 ignored (a watchdog takes 100 ms to 10 years)"},
        ReadCase{"Four", "4", nullptr, 0us,
                 "WATCHDOG_USEC=4 ignored (a watchdog takes 100 ms to 10 years)"},
        ReadCase{"Zero", "0", nullptr, 0us,
                 "WATCHDOG_USEC=0 ignored (a watchdog takes 100 ms to 10 years)"},
        ReadCase{"OneMillisecond", "1000", nullptr, 0us,
                 "WATCHDOG_USEC=1000 ignored (a watchdog takes 100 ms to 10 years)"},
        ReadCase{"JustBelow", "99999", nullptr, 0us,
                 "WATCHDOG_USEC=99999 ignored (a watchdog takes 100 ms to 10 years)"},
        ReadCase{"JustAbove", "315360000000001", nullptr, 0us,
                 "WATCHDOG_USEC=315360000000001 ignored (a watchdog takes 100 ms to 10 years)"},
        // 1200 years, whose quarter in nanoseconds overflows.
        ReadCase{"Centuries", "40000000000000000", nullptr, 0us,
                 "WATCHDOG_USEC=40000000000000000 ignored (a watchdog takes 100 ms to 10 years)"},
        ReadCase{"TwoToThe62", "4611686018427387904", nullptr, 0us,
                 "WATCHDOG_USEC=4611686018427387904 ignored (a watchdog takes 100 ms to 10 "
                 "years)"},
        ReadCase{"Largest", "18446744073709551615", nullptr, 0us,
                 "WATCHDOG_USEC=18446744073709551615 ignored (a watchdog takes 100 ms to 10 "
                 "years)"},
        // The number as read, not the variable's bytes.
        ReadCase{"LeadingZeros", "0000000000000000000000001", nullptr, 0us,
                 "WATCHDOG_USEC=1 ignored (a watchdog takes 100 ms to 10 years)"},
        ReadCase{"TooLongForAnyNumber", "18446744073709551616", nullptr, 0us,
                 "WATCHDOG_USEC ignored (not a number of microseconds)"},
        ReadCase{"Empty", "", nullptr, 0us, "WATCHDOG_USEC ignored (not a number of microseconds)"},
        ReadCase{"Negative", "-5", nullptr, 0us,
                 "WATCHDOG_USEC ignored (not a number of microseconds)"},
        ReadCase{"Words", "10s\n\x1b[2J", nullptr, 0us,
                 "WATCHDOG_USEC ignored (not a number of microseconds)"}),
    [](const auto& param) { return std::string(param.param.name); });

// A pause's step: the rest of the pause, or the interval when shorter; a
// long interval beside a short rest never overflows a conversion.
TEST(WatchdogStepTest, IsTheRestOrTheIntervalWhenShorter) {
  ::setenv("WATCHDOG_USEC", "400000", 1);
  const WatchdogPing often;
  ::setenv("WATCHDOG_USEC", "315360000000000", 1);
  const WatchdogPing seldom;
  ::unsetenv("WATCHDOG_USEC");
  const WatchdogPing off;
  EXPECT_EQ(often.Step(10s), 100ms);
  EXPECT_EQ(often.Step(100ms), 100ms);
  EXPECT_EQ(often.Step(99'999'999ns), 99'999'999ns);
  EXPECT_EQ(often.Step(1ns), 1ns);
  EXPECT_EQ(seldom.Step(10s), 10s);
  EXPECT_EQ(seldom.Step(std::chrono::nanoseconds::max()), seldom.Interval());
  EXPECT_EQ(off.Step(10s), 10s);
}

}  // namespace
}  // namespace pellark
