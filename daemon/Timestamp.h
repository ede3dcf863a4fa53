// Timestamp: clock readings and the log's timestamp patterns, with the
// locale's separators (fixed before main runs).  Any thread, no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellark {

struct TDateTime {
  int Year = 0;
  int Month = 0;   // 1..12
  int Day = 0;     // 1..31
  int Hour = 0;    // 0..23
  int Minute = 0;  // 0..59
  int Second = 0;  // 0..59 (60 in a leap second, shown as it is)
  int Millisecond = 0;
};

// Local date and time: gettimeofday + localtime_r, milliseconds truncated.
TDateTime CurrentTime();

// The local date and time of `seconds` since the epoch plus `microseconds`.
TDateTime ToLocalTime(std::int64_t seconds, long microseconds);

struct TimestampSeparators {
  char Date = '/';
  char Time = ':';
  bool operator==(const TimestampSeparators&) const = default;
};

// The locale's date and time formats, as nl_langinfo gives them.
struct LocaleFormats {
  std::string_view DateFormat;      // D_FMT
  std::string_view TimeFormat;      // T_FMT
  std::string_view TimeFormatAmPm;  // T_FMT_AMPM
};

// The date separator is the first of "/.-" met in the expanded date format
// ("/" if none), the time separator the first of ":." met in the expanded
// time format (":" if none).  Expansion: %D counts as "MM/dd/yy", %R as
// "HH:mm", %T as "HH:mm:ss"; %x, %X and %r stand for the date, time and
// 12-hour time formats, expanded the same way; any other conversion counts
// as nothing; characters outside conversions count as they stand.
TimestampSeparators DeriveSeparators(const LocaleFormats& formats);

// The separators of the process, derived from the environment's locale
// (setlocale(LC_ALL, "")) during static initialisation.
const TimestampSeparators& LocaleSeparators();

// Expands `pattern` for `time`.  A letter starts a field (case does not
// matter) and a run of the same letter is one field: d day, m month (minute
// when the last letter field before it was h), y year (1-2 letters: two
// digits; 3 or more: the whole year, at least four digits), h hour 00-23,
// s second.  Numbers get leading zeros up to the run's length.  "/" becomes
// the date separator, ":" the time separator; anything else is copied.
// The result is at most 256 characters.
std::string FormatTimestamp(std::string_view pattern, const TDateTime& time,
                            const TimestampSeparators& separators);
std::string FormatTimestamp(std::string_view pattern, const TDateTime& time);

}  // namespace pellark
