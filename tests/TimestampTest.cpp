/*
 * Checks how date patterns become text, how separators are drawn from locale formats, and how
 * seconds since the epoch become local calendar fields. Tables pair inputs with exact results, and
 * a failing row prints its input while the loop goes on to the rest. The formatting tests use
 * fixed times and so do not depend on the clock or the time zone. The conversion test sets the
 * process-wide time zone for its rows and unsets it before it ends.
 */
#include "daemon/Timestamp.h"

#include <gtest/gtest.h>

#include <ctime>

namespace pellark {
namespace {

TDateTime At(int y, int mo, int d, int h, int mi, int s) {
  return {y, mo, d, h, mi, s, 0};
}

// An m run means minutes after an h run and month elsewhere: at 14:07 on 5 March the first "mm" of
// "mm/dd/yyy hh:mm:ss" gives 03 and the second 07. A slash or colon in the pattern stands for the
// configured separator, so '-' turns "dd/mm/yyyy" into 05-03-2004. Year runs of one or two letters
// give two digits, longer ones at least four, padded with zeros: "yyyyy" gives 02004.
TEST(FormatTimestampTest, FieldsAndSeparators) {
  const TimestampSeparators c{'/', ':'};
  const TimestampSeparators dotted{'.', '.'};
  const struct {
    const char* pattern;
    TDateTime time;
    TimestampSeparators separators;
    const char* expected;
  } cases[] = {
      {"dd/mm/yyyy", At(2004, 3, 5, 14, 7, 9), c, "05/03/2004"},
      {"mm/dd/yyy hh:mm:ss", At(2004, 3, 5, 14, 7, 9), c, "03/05/2004 14:07:09"},
      {"mm/dd/yyy hh:mm:ss", At(2004, 3, 5, 0, 0, 0), c, "03/05/2004 00:00:00"},  // midnight
      {"mm/dd/yyy hh:mm:ss", At(1999, 12, 31, 23, 59, 59), c, "12/31/1999 23:59:59"},
      {"dd/mm/yyyy", At(2004, 3, 3, 9, 0, 0), c, "03/03/2004"},  // day equals month
      {"mm/dd/yyy hh:mm:ss", At(2004, 3, 3, 9, 0, 0), c, "03/03/2004 09:00:00"},
      {"dd/mm/yyyy", At(2004, 3, 5, 14, 7, 9), {'-', ':'}, "05-03-2004"},
      {"mm/dd/yyy hh:mm:ss", At(2004, 3, 5, 14, 7, 9), dotted, "03.05.2004 14.07.09"},
      {"MM/DD/YYY HH:MM:SS", At(2004, 3, 5, 14, 7, 9), c, "03/05/2004 14:07:09"},  // any case
      {"hh mm", At(2004, 3, 5, 14, 7, 9), c, "14 07"},  // m after h, not broken by blanks
      {"yy y yyyyy", At(2004, 3, 5, 14, 7, 9), c, "04 04 02004"},
      {"d/m/yyyy", At(2026, 1, 2, 3, 4, 5), c, "2/1/2026"},
      {"yyyy", At(38, 1, 1, 0, 0, 0), c, "0038"},
      {"dd at hh", At(2004, 3, 5, 14, 7, 9), c, "05 at 14"},  // unknown letters copied
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FormatTimestamp(tc.pattern, tc.time, tc.separators), tc.expected) << tc.pattern;
  }
}

// The bound must hold both for 1000 separate separators and for one unbroken run of 300 letters,
// which take different routes to an overlong result.
TEST(FormatTimestampTest, ResultIsBoundedAt256Characters) {
  const std::string pattern(1000, '/');
  EXPECT_EQ(FormatTimestamp(pattern, At(2004, 3, 5, 1, 2, 3), {'/', ':'}).size(), 256u);
  EXPECT_EQ(FormatTimestamp(std::string(300, 'd'), At(2004, 3, 5, 1, 2, 3), {'/', ':'}).size(),
            256u);
}

// The first candidate character met decides: "%H.%M:%S" gives '.', and the later colon is ignored.
// A format without a candidate, an empty one included, falls back to '/' for dates and ':' for
// times.
TEST(DeriveSeparatorsTest, FromLocaleFormats) {
  const struct {
    const char* date;
    const char* time;
    const char* ampm;
    TimestampSeparators expected;
  } cases[] = {
      {"%m/%d/%y", "%H:%M:%S", "%I:%M:%S %p", {'/', ':'}},  // C locale
      {"%d.%m.%Y", "%T", "", {'.', ':'}},
      {"%Y-%m-%d", "%H.%M.%S", "", {'-', '.'}},
      {"%D", "%R", "", {'/', ':'}},
      {"%d %B %Y", "%Hh%M", "", {'/', ':'}},      // none of the characters: defaults
      {"%Y-%m-%d.", "%H.%M:%S", "", {'-', '.'}},  // two candidates: the first met wins
      {"%x", "%X", "", {'/', ':'}},               // self-reference does not loop
      {"%e.%m.%Y", "%r", "%I.%M.%S %p", {'.', '.'}},
      {"%Ex", "%OH.%OM", "", {'/', '.'}},
      {"%-d/%-m/%Y", "%_H:%M", "", {'/', ':'}},
      {"%%-%d", "", "", {'-', ':'}},
  };
  for (const auto& tc : cases) {
    const LocaleFormats formats{tc.date, tc.time, tc.ampm};
    EXPECT_EQ(DeriveSeparators(formats), tc.expected) << tc.date << " | " << tc.time;
  }
  // %x, %X and %r are replaced by the other formats of the locale.
  EXPECT_EQ(DeriveSeparators({"%x", "%X", ""}).Date, '/');
  // "%r" stands for the third format, "%I.%M %p", so the time separator found is its dot.
  EXPECT_EQ(DeriveSeparators({"[%x]", "%r", "%I.%M %p"}).Time, '.');
}

TEST(CurrentTimeTest, LocalTimeAfter2038AndMillisecondsTruncated) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The first two rows straddle 2^31 - 1 seconds, where a 32-bit count would overflow.
  // Microseconds are divided by 1000 and cut, not rounded: 1999 gives 1, and 999999 gives 999
  // without carrying into the next second.
  const struct {
    std::int64_t seconds;
    long micros;
    const char* expected;
    int millisecond;
  } cases[] = {
      {2147483647, 999999, "01/19/2038 03:14:07", 999},  // the last second of 32-bit time
      {2147483648, 0, "01/19/2038 03:14:08", 0},
      {4102444800, 1999, "01/01/2100 00:00:00", 1},
      {1078495629, 500000, "03/05/2004 14:07:09", 500},
  };
  for (const auto& c : cases) {
    const TDateTime t = ToLocalTime(c.seconds, c.micros);
    EXPECT_EQ(FormatTimestamp("mm/dd/yyy hh:mm:ss", t, {'/', ':'}), c.expected) << c.seconds;
    EXPECT_EQ(t.Millisecond, c.millisecond);
  }
  ::unsetenv("TZ");
  ::tzset();
}

// Just the year and month are compared with the earlier reading, so a second or minute passing
// between the two calls does no harm. The tm fields need shifting: March 2004 is held as year 104,
// month 2.
TEST(CurrentTimeTest, MatchesTheSystemClock) {
  const time_t before = ::time(nullptr);
  const TDateTime now = CurrentTime();
  tm local{};
  ::localtime_r(&before, &local);
  EXPECT_EQ(now.Year, local.tm_year + 1900);
  EXPECT_EQ(now.Month, local.tm_mon + 1);
  EXPECT_GE(now.Millisecond, 0);
  EXPECT_LT(now.Millisecond, 1000);
  EXPECT_LT(now.Hour, 24);
}

}  // namespace
}  // namespace pellark
