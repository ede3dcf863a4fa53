/*
 * Checks that number parsing accepts a word only when the whole of it is a number in range, and
 * that fixed-decimal formatting gives the same text as printf.
 */
#include "base/Numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>

namespace pellark {
namespace {

TEST(NumbersTest, WholeWordsOnly) {
  struct Case {
    const char* text;
    bool good;
    unsigned long long value;
  };
  const Case cases[] = {{"0", true, 0},      {"65535", true, 65535},
                        {"65536", false, 0}, {"", false, 0},
                        {"-1", false, 0},    {"+1", false, 0},
                        {" 1", false, 0},    {"1 ", false, 0},
                        {"9x", false, 0},    {"99999999999999999999", false, 0}};
  for (const Case& c : cases) {
    // No good case expects 7, so a parser that stores a partial or clamped number before refusing
    // the word is caught by the second check.
    unsigned long long value = 7;
    EXPECT_EQ(ParseUnsigned(c.text, 65535, value), c.good) << c.text;
    EXPECT_EQ(value, c.good ? c.value : 7) << c.text << ": a refused word leaves the value";
  }
  double seconds = 0;
  EXPECT_TRUE(ParseDecimal("0.5", seconds));
  EXPECT_DOUBLE_EQ(seconds, 0.5);
  EXPECT_TRUE(ParseDecimal("1e-3", seconds));
  EXPECT_DOUBLE_EQ(seconds, 0.001);
  // strtod alone would take " 1" and read "0x10" as 16; both must be refused here.
  for (const char* bad : {"", "0,5", "0.5s", " 1", "0x10"}) {
    EXPECT_FALSE(ParseDecimal(bad, seconds)) << bad;
  }
}

TEST(NumbersTest, FixedFormRoundsAsPrintfInTheCLocale) {
  // 0.125 is exact in binary, so two decimals make a true tie.
  for (const double value : {0.0, 0.000538, 0.0000005, 2.5, 5.0, 1234.56789, 0.125}) {
    for (const int decimals : {2, 6}) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "%.*f", decimals, value);
      EXPECT_EQ(FormatFixed(value, decimals), expected) << value;
    }
  }
}

}  // namespace
}  // namespace pellark
