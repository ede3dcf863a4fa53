#include "daemon/MemoryLimits.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "server/PellarkSettings.h"

namespace pellark {

namespace {

// A limit this large is no limit (cgroup v1 shows "none" as about 2^63).
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 60;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A number file of a group; nullopt for "max", none or junk.
std::optional<std::uint64_t> ReadNumber(const std::string& path) {
  std::istringstream in(ReadWhole(path));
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

}  // namespace

std::optional<GroupMemory> ReadGroupMemory(const std::string& root) {
  const std::string cgroups = ReadWhole(root + "/proc/self/cgroup");
  const std::string mountinfo = ReadWhole(root + "/proc/self/mountinfo");
  std::string path;
  bool v2 = false;
  std::istringstream lines(cgroups);
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> fields = Split(line, ':');
    if (fields.size() < 3) continue;
    const std::string controllers = "," + fields[1] + ",";
    if (controllers.find(",memory,") != std::string::npos) {
      path = fields[2];
      v2 = false;
      break;
    }
    if (fields[0] == "0" && fields[1].empty()) {
      path = fields[2];
      v2 = true;  // taken unless a v1 memory hierarchy comes later
    }
  }
  if (path.empty()) return std::nullopt;
  const std::optional<Mount> mount = FindMount(mountinfo, v2);
  if (!mount) return std::nullopt;
  std::string relative = path;
  if (mount->root != "/") {
    if (relative.rfind(mount->root, 0) != 0) return std::nullopt;
    relative = relative.substr(mount->root.size());
  }
  if (relative.empty() || relative.back() != '/') relative += '/';
  const std::string limitFile = v2 ? "memory.max" : "memory.limit_in_bytes";
  const std::string usageFile = v2 ? "memory.current" : "memory.usage_in_bytes";
  const std::string group = root + mount->point + relative;

  // The group's own limit and those of its ancestors up to the mount.
  std::uint64_t limit = kNoLimit;
  for (std::string at = relative;;) {
    if (const auto value = ReadNumber(root + mount->point + at + limitFile)) {
      limit = std::min(limit, *value);
    }
    if (at == "/") break;
    const std::size_t slash = at.rfind('/', at.size() - 2);
    at = at.substr(0, slash + 1);
  }
  if (limit >= kNoLimit) return std::nullopt;
  return GroupMemory{limit, ReadNumber(group + usageFile).value_or(0)};
}

MemoryFit FitToGroup(const GroupMemory& group) {
  const std::uint64_t margin = std::max<std::uint64_t>(std::uint64_t{8} << 20, group.Limit / 8);
  const std::uint64_t budget =
      std::min<std::uint64_t>(TPellarkSettings::kDefaultPendingInput, group.Limit / 8);
  const std::uint64_t taken = group.Usage + margin + 2 * budget;
  const std::uint64_t left = group.Limit > taken ? group.Limit - taken : 0;
  MemoryFit fit;
  fit.Connections =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, left / kGroupBytesPerConnection));
  fit.PendingInput = static_cast<std::size_t>(std::max<std::uint64_t>(budget, 64 * 1024));
  return fit;
}

std::size_t AddressSpaceCap(std::size_t stackSize, std::size_t inputStorage) {
  constexpr std::uint64_t kMargin = std::uint64_t{256} << 20;
  constexpr std::uint64_t kHeapPerConnection = 16 * 1024;
  // A 32-bit process has 4 GiB under a 64-bit kernel, 3 GiB under a 32-bit one.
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
  if (space == 0) return 0;
  // What is mapped now (VmSize), from /proc/self/statm: pages.
  std::uint64_t pages = 0;
  std::istringstream(ReadWhole("/proc/self/statm")) >> pages;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t taken = pages * page + kMargin + inputStorage;
  const std::uint64_t perConnection = stackSize + 2 * page + kHeapPerConnection;
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, space > taken ? (space - taken) / perConnection : 0));
}

}  // namespace pellark
