#include "daemon/FatalReport.h"

#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/Console.h"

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

std::string FatalCauseText(std::string_view subject, int systemError, std::string_view message) {
  std::string text(subject.empty() ? std::string_view("an error on the main thread") : subject);
  if (systemError != 0) {
    // English whatever the locale, as every other text of the daemon.
    const char* cause = ::strerrordesc_np(systemError);
    text += ": ";
    text += cause != nullptr ? cause : "error " + std::to_string(systemError);
  } else if (!message.empty()) {
    // The message is the cause ("The TLS key file ... does not match ..."),
    // read on within the line: its first word lowered unless it is a name
    // in capitals, no full stop.
    std::string cause(message);
    if (cause.back() == '.') cause.pop_back();
    if (cause.size() > 1 && std::isupper(static_cast<unsigned char>(cause[0])) &&
        std::islower(static_cast<unsigned char>(cause[1]))) {
      cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    }
    text += ": ";
    text += cause;
  }
  return text;
}

std::string FormatFatalCause(std::string_view program, std::string_view subject, int systemError,
                             std::string_view message) {
  std::string line(program);
  line += ": ";
  line += FatalCauseText(subject, systemError, message);
  line += '\n';
  return line;
}

std::string ShownPath(const std::string& name) {
  if (name.empty() || name.front() == '/') return name;
  char directory[PATH_MAX];
  if (::getcwd(directory, sizeof directory) == nullptr) return name;
  return (std::filesystem::path(directory) / name).lexically_normal().string();
}

// Straight to descriptor 2, so that even a detached process's report
// reaches the standard error it inherited.
void WriteFatalReport(const std::string& report, std::chrono::milliseconds patience) noexcept {
  // A failure is not reported: there is nowhere else to report to.
  WriteStandardError(report, patience);
}

}  // namespace pellark
