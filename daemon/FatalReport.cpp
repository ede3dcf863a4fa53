/*
 * Builds the whole report as one string first, then passes it to descriptor 2 in a single Write
 * call.
 */
#include "daemon/FatalReport.h"

#include <cinttypes>
#include <cstdio>

#include "base/OutputWriter.h"

namespace pellark {

std::string FormatFatalReport(std::string_view className, std::uint32_t place,
                              std::string_view message) {
  char address[16];
  std::snprintf(address, sizeof address, "%08" PRIX32, place);
  std::string report = "Exception ";
  report.append(className);
  report += " in module <unknown> at ";
  report += address;
  report += ".\n";
  report.append(message);
  // The empty test must come first, since back() on an empty string is undefined. "Disk full"
  // gains a stop; "Disk full." keeps its one.
  if (!message.empty() && message.back() != '.') report += '.';
  report += '\n';
  return report;
}

void WriteFatalReport(const std::string& report) noexcept {
  // A failure is not reported: there is nowhere else to report to.
  OutputWriter().Write(2, report.data(), report.size());
}

}  // namespace pellark
