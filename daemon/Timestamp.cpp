/*
 * Turns clock readings into log timestamps by a small letter pattern, with the separators taken
 * from the locale. Before main(), startupSeparators calls LocaleSeparators, which sets the process
 * locale, reads its formats and has DeriveSeparators expand and search them; the two characters
 * found are kept and from then on only read. CurrentTime hands the clock to ToLocalTime, and
 * FormatTimestamp walks the pattern once, writing the fields of the result.
 */
#include "daemon/Timestamp.h"

#include <langinfo.h>
#include <sys/time.h>

#include <clocale>
#include <ctime>

namespace pellark {

namespace {

constexpr std::size_t kMaxTimestamp = 256;
// %x inside the date format, say, must not expand forever.
constexpr int kMaxExpansionDepth = 4;

// Plain ASCII ranges, so the locale set below has no say; the bytes of a UTF-8 character count as
// non-letters and are copied.
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only separators matter in the output, so fields leave placeholder letters or nothing: "%d.%m.%Y"
// becomes "..".
void Expand(std::string_view format, const LocaleFormats& formats, int depth, std::string& out) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // Skip flags, field width and the E/O modifiers to reach the conversion.
    std::size_t j = i + 1;
    while (j < format.size() &&
           std::string_view("_-0^#").find(format[j]) != std::string_view::npos) {
      ++j;
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    if (j < format.size() && (format[j] == 'E' || format[j] == 'O')) ++j;
    if (j >= format.size()) return;
    i = j;
    switch (format[j]) {
      case 'D':
        out += "MM/dd/yy";
        break;
      case 'R':
        out += "HH:mm";
        break;
      case 'T':
        out += "HH:mm:ss";
        break;
      case 'x':
        // A date format of just "%x" names itself: it is expanded at depths 0 to 4, adds nothing,
        // and FirstOf returns its fallback.
        if (depth < kMaxExpansionDepth) Expand(formats.DateFormat, formats, depth + 1, out);
        break;
      case 'X':
        if (depth < kMaxExpansionDepth) Expand(formats.TimeFormat, formats, depth + 1, out);
        break;
      case 'r':
        if (depth < kMaxExpansionDepth) Expand(formats.TimeFormatAmPm, formats, depth + 1, out);
        break;
      default:
        break;  // contributes no separator
    }
  }
}

char FirstOf(std::string_view format, const LocaleFormats& formats, std::string_view candidates,
             char fallback) {
  std::string expanded;
  Expand(format, formats, 0, expanded);
  const std::size_t at = expanded.find_first_of(candidates);
  return at == std::string::npos ? fallback : expanded[at];
}

TimestampSeparators SeparatorsFromEnvironment() {
  std::setlocale(LC_ALL, "");
  // A later setlocale call may invalidate these strings; the views are used up before the function
  // returns, and only two characters outlive it.
  const LocaleFormats formats{nl_langinfo(D_FMT), nl_langinfo(T_FMT), nl_langinfo(T_FMT_AMPM)};
  return DeriveSeparators(formats);
}

// Digits come out last first, so they are gathered in `text` and copied backwards. `digits` is a
// minimum: 7 with 2 gives "07", 2024 with 1 stays "2024". The value must not be negative.
void AppendNumber(std::string& out, long value, int digits) {
  char text[24];
  int n = 0;
  do {
    text[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  for (int pad = n; pad < digits && out.size() < kMaxTimestamp; ++pad) out += '0';
  while (n > 0) out += text[--n];
}

// Forces the derivation before main() and before any thread exists.
[[maybe_unused]] const TimestampSeparators& startupSeparators = LocaleSeparators();

}  // namespace

TimestampSeparators DeriveSeparators(const LocaleFormats& formats) {
  return TimestampSeparators{FirstOf(formats.DateFormat, formats, "/.-", '/'),
                             FirstOf(formats.TimeFormat, formats, ":.", ':')};
}

const TimestampSeparators& LocaleSeparators() {
  static const TimestampSeparators separators = SeparatorsFromEnvironment();
  return separators;
}

// A 32-bit time_t ends in January 2038; every build uses 64 bits (on 32-bit
// x86 through _TIME_BITS=64).
static_assert(sizeof(time_t) >= 8, "the clock needs a 64-bit time_t");

TDateTime ToLocalTime(std::int64_t seconds, long microseconds) {
  const time_t clock = static_cast<time_t>(seconds);
  tm local{};
  ::localtime_r(&clock, &local);
  return TDateTime{local.tm_year + 1900,
                   local.tm_mon + 1,
                   local.tm_mday,
                   local.tm_hour,
                   local.tm_min,
                   local.tm_sec,
                   static_cast<int>(microseconds / 1000)};
}

TDateTime CurrentTime() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return ToLocalTime(now.tv_sec, now.tv_usec);
}

// For 5 March 2024, 14:07:09, "yyyy/mm/dd hh:mm:ss" gives "2024/03/05 14:07:09" with the default
// separators. The first mm follows y and is the month, the second follows h and is the minute.
std::string FormatTimestamp(std::string_view pattern, const TDateTime& time,
                            const TimestampSeparators& separators) {
  std::string out;
  out.reserve(32);
  char lastField = 0;
  std::size_t i = 0;
  while (i < pattern.size() && out.size() < kMaxTimestamp) {
    const char c = pattern[i];
    if (!IsAsciiLetter(c)) {
      out += c == '/' ? separators.Date : c == ':' ? separators.Time : c;
      ++i;
      continue;
    }
    const char field = Lower(c);
    std::size_t run = 1;
    while (i + run < pattern.size() && Lower(pattern[i + run]) == field) ++run;
    const int digits = static_cast<int>(std::min<std::size_t>(run, kMaxTimestamp));
    switch (field) {
      case 'd':
        AppendNumber(out, time.Day, digits);
        break;
      case 'm':
        AppendNumber(out, lastField == 'h' ? time.Minute : time.Month, digits);
        break;
      case 'y':
        if (run <= 2) {
          AppendNumber(out, time.Year % 100, 2);
        } else {
          AppendNumber(out, time.Year, std::max(4, digits));
        }
        break;
      case 'h':
        AppendNumber(out, time.Hour, digits);
        break;
      case 's':
        AppendNumber(out, time.Second, digits);
        break;
      default:
        out.append(pattern.substr(i, run));
        break;
    }
    // Set for letters alone, so the ":" in "hh:mm" does not hide the h; an unknown letter in
    // between does, and m is then the month.
    lastField = field;
    i += run;
  }
  // The loop tests the length only before each step, so the last field may run past the limit.
  if (out.size() > kMaxTimestamp) out.resize(kMaxTimestamp);
  return out;
}

std::string FormatTimestamp(std::string_view pattern, const TDateTime& time) {
  return FormatTimestamp(pattern, time, LocaleSeparators());
}

}  // namespace pellark
