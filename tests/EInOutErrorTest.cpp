/*
 * Checks that an error's code selects its message, and that its place differs between separately
 * made errors but survives copying.
 */
#include "base/EInOutError.h"

#include <gtest/gtest.h>

namespace pellark {
namespace {

TEST(EInOutErrorTest, MessageTableAndGeneralForm) {
  // Codes without a text of their own, 0 included, fall back to the number: 13 gives "I/O error
  // 13".
  const struct {
    int code;
    const char* message;
  } cases[] = {
      {2, "File not found"},
      {3, "Invalid filename"},
      {4, "Too many open files"},
      {5, "File access denied"},
      {100, "Read beyond end of file"},
      {101, "Disk full"},
      {106, "Invalid numeric input"},
      {13, "I/O error 13"},
      {21, "I/O error 21"},
      {28, "I/O error 28"},
      {32, "I/O error 32"},
      {0, "I/O error 0"},
  };
  for (const auto& c : cases) {
    const EInOutError error(c.code);
    EXPECT_EQ(error.Message(), c.message) << c.code;
    EXPECT_EQ(error.ErrorCode(), c.code);
    // Compares characters; EXPECT_EQ on two C strings would compare addresses.
    EXPECT_STREQ(error.ClassName(), "EInOutError");
  }
}

TEST(EInOutErrorTest, PlaceNamesTheRaisingLine) {
  const EInOutError first(2);
  const EInOutError second(2);
  // Copied, not constructed from 2 again, so it must keep first's place.
  const EInOutError again = first;
  EXPECT_NE(first.Place(), second.Place());
  EXPECT_EQ(first.Place(), again.Place());
}

}  // namespace
}  // namespace pellark
