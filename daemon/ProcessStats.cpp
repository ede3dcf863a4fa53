/*
 * Reads the process's figures from /proc by splitting whole files into words. ReadProcessStats
 * leaves Read false until the end, so a caller can tell a full set of figures from an early
 * return.
 */
#include "daemon/ProcessStats.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "net/ConnectionLimits.h"

namespace pellark {

namespace {

// The boot time, seconds since the epoch, from /proc/stat; 0 if unknown.
double BootTime() {
  std::istringstream in(ReadWholeFile("/proc/stat"));
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double seconds = 0;
      in >> seconds;
      return seconds;
    }
    // Drops the rest of the line, so only the first word of a line is compared as a key.
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

}  // namespace

std::uint64_t CountOpenDescriptors() {
  return OpenDescriptorsBelow(0).value_or(0);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  const std::string stat = ReadWholeFile("/proc/self/stat");
  // The command name may hold spaces and parentheses: the fields start
  // after the last ')', with field 3 (the state).
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return stats;
  std::istringstream fields(stat.substr(close + 1));
  // The padding makes an index equal the field's number: the state, first after the parenthesis,
  // lands at 3.
  std::vector<std::string> values{"", "", ""};  // fields 0 to 2 come before
  for (std::string field; fields >> field;) values.push_back(field);
  // Field 24 is the highest one used, so at least 25 entries are needed.
  if (values.size() <= 24) return stats;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  auto number = [&](std::size_t index) { return std::stod(values[index]); };
  stats.CpuSeconds = (number(14) + number(15)) / ticks;
  stats.Threads = static_cast<std::uint64_t>(number(20));
  // Field 22 counts ticks since boot: 5000 at 100 ticks a second is 50 s after the boot time.
  stats.StartTime = BootTime() + number(22) / ticks;
  stats.VirtualBytes = static_cast<std::uint64_t>(number(23));
  stats.ResidentBytes = static_cast<std::uint64_t>(number(24) * pageSize);
  stats.OpenDescriptors = CountOpenDescriptors();
  stats.MaxDescriptors = DescriptorLimitInForce();
  stats.Read = true;
  return stats;
}

}  // namespace pellark
