// Numbers read from and written for people and programs, always in the C
// locale: a decimal point is '.', whatever LC_NUMERIC the environment names
// (only the log's timestamps follow the locale).  Nothing here allocates but
// the returned text.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace pellark {

// Decimal digits and nothing else, at most `max`.  No sign, no space.
inline bool ParseUnsigned(std::string_view text, unsigned long long max,
                          unsigned long long& value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  unsigned long long parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size() || parsed > max) return false;
  value = parsed;
  return true;
}

// A decimal number as strtod takes it in the C locale ("5", "0.5", ".25",
// "1e-3"), with nothing before or after it and no hexadecimal form.
inline bool ParseDecimal(std::string_view text, double& value) {
  double parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
  value = parsed;
  return true;
}

// `value` with `decimals` digits after the point, rounded as printf's %.Nf.
inline std::string FormatFixed(double value, int decimals) {
  char text[64];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (error != std::errc()) return "nan";
  return std::string(text, end);
}

}  // namespace pellark
