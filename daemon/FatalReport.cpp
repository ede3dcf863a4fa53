#include "daemon/FatalReport.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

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
  if (!message.empty() && message.back() != '.') report += '.';
  report += '\n';
  return report;
}

void WriteFatalReport(const std::string& report) noexcept {
  std::size_t done = 0;
  while (done < report.size()) {
    const ssize_t n = ::write(2, report.data() + done, report.size() - done);
    if (n <= 0) return;  // nowhere else to report to
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace pellark
