#include "base/Wait.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

namespace pellark {
namespace {

// The wait of a thread that does not take signals is poll's, in whole
// milliseconds: never shorter than asked, and a time poll cannot take
// (past INT_MAX ms, about 24.8 days) is its longest, not a number cut to
// another one (a negative one waits for ever, a small one ends early).
TEST(WaitTest, PollMillisecondsAreRoundedUpAndBounded) {
  constexpr time_t kLatest = std::numeric_limits<time_t>::max();
  const struct {
    timespec timeout;
    int ms;
  } cases[] = {
      {{0, 0}, 0},
      {{0, 1}, 1},
      {{0, 1000000}, 1},
      {{0, 1000001}, 2},
      {{1, 500000000}, 1500},
      {{2147483, 646000000}, INT_MAX - 1},
      {{2147483, 647000000}, INT_MAX},
      {{2147483, 647000001}, INT_MAX},
      {{2147484, 0}, INT_MAX},  // 2147484000 ms: negative as an int
      {{4294968, 0}, INT_MAX},  // 4294968000 ms: 704 as an int
      {{kLatest, 999999999}, INT_MAX},
      {{-1, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.timeout.tv_sec) + " s " + std::to_string(c.timeout.tv_nsec) +
                 " ns");
    EXPECT_EQ(PollMilliseconds(&c.timeout), c.ms);
  }
  EXPECT_EQ(PollMilliseconds(nullptr), -1) << "no limit";
}

}  // namespace
}  // namespace pellark
