#include "daemon/ProcessStats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace pellark {

namespace {

std::string ReadWhole(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The boot time, seconds since the epoch, from /proc/stat; 0 if unknown.
double BootTime() {
  std::istringstream in(ReadWhole("/proc/stat"));
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double seconds = 0;
      in >> seconds;
      return seconds;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

}  // namespace

std::uint64_t CountOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the directory's own
}

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  const std::string stat = ReadWhole("/proc/self/stat");
  // The command name may hold spaces and parentheses: the fields start
  // after the last ')', with field 3 (the state).
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return stats;
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> values{"", "", ""};  // fields 0 to 2 come before
  for (std::string field; fields >> field;) values.push_back(field);
  if (values.size() <= 24) return stats;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  auto number = [&](std::size_t index) { return std::stod(values[index]); };
  stats.CpuSeconds = (number(14) + number(15)) / ticks;
  stats.Threads = static_cast<std::uint64_t>(number(20));
  stats.StartTime = BootTime() + number(22) / ticks;
  stats.VirtualBytes = static_cast<std::uint64_t>(number(23));
  stats.ResidentBytes = static_cast<std::uint64_t>(number(24) * pageSize);
  stats.OpenDescriptors = CountOpenDescriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    stats.MaxDescriptors = limit.rlim_cur;
  }
  stats.Read = true;
  return stats;
}

}  // namespace pellark
