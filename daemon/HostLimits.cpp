#include "daemon/HostLimits.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "daemon/ProcessStats.h"
#include "net/TIdThread.h"

namespace pellark {

namespace {

// A limit this large is no limit (cgroup v1 shows "none" as about 2^63).
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 60;

// A number file of a group; nullopt for "max", none or junk.
std::optional<std::uint64_t> ReadNumber(const std::string& path) {
  std::istringstream in(ReadWholeFile(path));
  std::uint64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Where a cgroup hierarchy is mounted: the mount point, and the part of
// the hierarchy it shows (not "/" inside a container).
struct Mount {
  std::string point;
  std::string root;
};

// The mount of the v1 hierarchy with the memory controller (`v2` false) or
// of the v2 hierarchy, from mountinfo.
std::optional<Mount> FindMount(const std::string& mountinfo, bool v2) {
  std::istringstream lines(mountinfo);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> before = Split(line.substr(0, dash), ' ');
    const std::vector<std::string> after = Split(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    const bool match =
        v2 ? after[0] == "cgroup2"
           : after[0] == "cgroup" &&
                 (std::string(",") + after[2] + ",").find(",memory,") != std::string::npos;
    if (match) return Mount{before[4], before[3]};
  }
  return std::nullopt;
}

// The daemon's group path in the memory hierarchy, from /proc/self/cgroup
// ("ID:controllers:path", the path itself may hold ':'), and whether it is
// the v2 one.
std::optional<std::pair<std::string, bool>> FindGroup(const std::string& cgroups) {
  std::optional<std::pair<std::string, bool>> found;
  std::istringstream lines(cgroups);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    // Appended piece by piece: g++ 12 sees a false overlap (-Wrestrict) in
    // "," + substr(...) once it is inlined in an optimised build.
    std::string controllers(1, ',');
    controllers.append(line, first + 1, second - first - 1);
    controllers += ',';
    std::string path = line.substr(second + 1);
    if (path.empty()) continue;
    if (controllers.find(",memory,") != std::string::npos) return std::pair{path, false};
    // Taken unless a v1 memory hierarchy comes later.
    if (line.compare(0, first, "0") == 0 && controllers == ",,") found = std::pair{path, true};
  }
  return found;
}

// The address space a 32-bit process has (4 GiB under a 64-bit kernel, 3
// under a 32-bit one) or RLIMIT_AS, whichever is lower; 0: no bound.
std::uint64_t AddressSpace() {
  std::uint64_t space = 0;
  if (sizeof(void*) == 4) {
    utsname host{};
    const bool wide =
        ::uname(&host) == 0 && std::string(host.machine).find("64") != std::string::npos;
    space = wide ? std::uint64_t{4} << 30 : std::uint64_t{3} << 30;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      (space == 0 || limit.rlim_cur < space)) {
    space = limit.rlim_cur;
  }
  return space;
}

// Every client holds a descriptor: with the usual soft limit of 1024 the
// daemon would stop accepting near a thousand clients although the system
// allows more.  Failure leaves the limit as it was.  Returns the limit
// (0: unlimited or unknown).
std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t raised = limit.rlim_max;
    limit.rlim_cur = raised;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? 0 : limit.rlim_cur;
}

// The memory files of the daemon's group and of its ancestors up to the
// mount, the daemon's own first: each level's limit and usage file (v2
// memory.max and memory.current, v1 memory.limit_in_bytes and
// memory.usage_in_bytes), found from /proc/self/cgroup and
// /proc/self/mountinfo.
struct GroupLevel {
  std::string limit;
  std::string usage;
};
std::vector<GroupLevel> GroupLevels(const std::string& root) {
  const auto group = FindGroup(ReadWholeFile(root + "/proc/self/cgroup"));
  if (!group) return {};
  const auto& [path, v2] = *group;
  const std::optional<Mount> mount = FindMount(ReadWholeFile(root + "/proc/self/mountinfo"), v2);
  if (!mount) return {};
  std::string relative = path;
  if (mount->root != "/") {
    if (relative.rfind(mount->root, 0) != 0) return {};
    relative = relative.substr(mount->root.size());
  }
  if (relative.empty() || relative.back() != '/') relative += '/';
  const std::string limitFile = v2 ? "memory.max" : "memory.limit_in_bytes";
  const std::string usageFile = v2 ? "memory.current" : "memory.usage_in_bytes";
  std::vector<GroupLevel> levels;
  for (std::string at = relative;;) {
    const std::string dir = root + mount->point + at;
    levels.push_back({dir + limitFile, dir + usageFile});
    if (at == "/") break;
    at = at.substr(0, at.rfind('/', at.size() - 2) + 1);
  }
  return levels;
}

}  // namespace

// Each group's room is its limit less its own usage (which holds all below
// it, siblings of the daemon's group too), from the daemon's group up.
std::optional<GroupMemory> ReadGroupMemory(const std::string& root) {
  std::optional<GroupMemory> tightest;
  auto room = [](const GroupMemory& memory) {
    return memory.Limit > memory.Usage ? memory.Limit - memory.Usage : 0;
  };
  for (const GroupLevel& level : GroupLevels(root)) {
    if (const auto limit = ReadNumber(level.limit); limit && *limit < kNoLimit) {
      const GroupMemory here{*limit, ReadNumber(level.usage).value_or(0)};
      if (!tightest || room(here) < room(*tightest)) tightest = here;
    }
  }
  return tightest;
}

std::vector<std::string> GroupMemoryFiles() {
  std::vector<std::string> files;
  for (GroupLevel& level : GroupLevels("")) {
    files.push_back(std::move(level.limit));
    files.push_back(std::move(level.usage));
  }
  return files;
}

HostLimits ReadHostLimits(std::size_t listening, std::size_t otherDescriptors) {
  HostLimits host;
  host.DescriptorLimit = RaiseDescriptorLimit();
  host.DescriptorsHeld =
      std::max<std::size_t>(3, static_cast<std::size_t>(CountOpenDescriptors())) + listening;
  host.OtherDescriptors = otherDescriptors;
  host.Group = ReadGroupMemory();
  host.AddressSpace = AddressSpace();
  host.PageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (host.AddressSpace != 0) {
    // What is mapped now (VmSize), from /proc/self/statm: pages.
    std::uint64_t pages = 0;
    std::istringstream(ReadWholeFile("/proc/self/statm")) >> pages;
    host.Mapped = pages * host.PageSize;
  }
  host.StackSize = TIdThread::StackSize();
  return host;
}

}  // namespace pellark
