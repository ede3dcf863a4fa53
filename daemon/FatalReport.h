// The report written to descriptor 2 when an error ends the main thread:
//
//   Exception <class> in module <unknown> at <8 hex digits>.\n<message><.>\n
//
// where the full stop after the message is added unless the message is
// empty or already ends with one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellark {

std::string FormatFatalReport(std::string_view className, std::uint32_t place,
                              std::string_view message);

// Writes `report` straight to descriptor 2, not through the error stream, so
// even a detached process's report reaches the standard error it inherited.
void WriteFatalReport(const std::string& report) noexcept;

}  // namespace pellark
