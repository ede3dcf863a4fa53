// FatalReport: what descriptor 2 gets when an error ends the main thread,
// "Exception <class> in module <unknown> at <8 hex digits>.\n<message><.>\n"
// (the full stop added unless the message is empty or ends with one), and
// for a daemon given options a line naming what the error concerns and its
// cause (FormatFatalCause).  Main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellark {

std::string FormatFatalReport(std::string_view className, std::uint32_t place,
                              std::string_view message);

// The line after the report for a daemon given options:
//   <program>: <subject>: <cause>\n
// e.g. "pellarkd: the line service (--bind): 192.0.2.77:9300: bind: Cannot
// assign requested address"; the cause is the C library's English text for
// `systemError`, or without one `message` when given, the error's own where
// it is the cause ("pellarkd: the line service (--tls 9443): the TLS key
// file k.pem does not match the certificate in c.pem"); the subject "an
// error on the main thread" when empty.
std::string FormatFatalCause(std::string_view program, std::string_view subject, int systemError,
                             std::string_view message = {});
// The same without the program's name and the line feed.
std::string FatalCauseText(std::string_view subject, int systemError,
                           std::string_view message = {});

// `name` as an operator finds it: a relative name with the working
// directory before it.
std::string ShownPath(const std::string& name);

// How long the report of an error that ends the daemon waits for a standard
// error with no room (a journal or a pipe nobody reads) before the end.
constexpr std::chrono::milliseconds kFatalReportPatience{1000};

// Writes `report` to descriptor 2 itself, not through the error stream,
// waiting for room at most `patience` (zero: not at all; a signal ends the
// wait too): a report that cannot go by then is lost whole.
void WriteFatalReport(const std::string& report, std::chrono::milliseconds patience) noexcept;

}  // namespace pellark
