// A memory control group of the test's own, below the one the test runs in,
// with a limit; the daemon joins it at its start (LaunchOptions::memoryGroup).
// Removed at the end, once the processes in it are gone.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/TestSupport.h"

namespace pellark::test {

class MemoryGroup {
 public:
  explicit MemoryGroup(std::uint64_t limit) {
    std::istringstream lines(ReadFile("/proc/self/cgroup"));
    std::string v1, v2;
    for (std::string line; std::getline(lines, line);) {
      const std::size_t first = line.find(':');
      const std::size_t second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
      if (controllers.find(",memory,") != std::string::npos) v1 = line.substr(second + 1);
      if (line.rfind("0::", 0) == 0) v2 = line.substr(second + 1);
    }
    std::string limitFile;
    if (!v1.empty() && std::filesystem::exists("/sys/fs/cgroup/memory" + v1)) {
      path_ = "/sys/fs/cgroup/memory" + v1;
      limitFile = "memory.limit_in_bytes";
    } else if (!v2.empty() && std::filesystem::exists("/sys/fs/cgroup" + v2 + "/cgroup.procs")) {
      path_ = "/sys/fs/cgroup" + v2;
      limitFile = "memory.max";
    } else {
      return;
    }
    path_ += "/pellark-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
    std::error_code error;
    if (!std::filesystem::create_directory(path_, error)) {
      path_.clear();
      return;
    }
    std::ofstream(path_ + "/" + limitFile) << limit;
    if (ReadFile(path_ + "/" + limitFile).empty()) return;  // no memory controller here
    usable_ = std::stoull(ReadFile(path_ + "/" + limitFile)) == limit;
  }
  ~MemoryGroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;

  // Whether the group exists with its limit (else the test is skipped).
  bool Usable() const { return usable_; }
  const std::string& Path() const { return path_; }
  // Times the group's processes were killed for memory (v1 failcnt counts
  // refused charges instead, which the kernel may recover from).
  bool OomKilled() const {
    const std::string events = ReadFile(path_ + "/memory.events");
    if (!events.empty()) return events.find("oom_kill 0") == std::string::npos;
    return ReadFile(path_ + "/memory.oom_control").find("oom_kill 0") == std::string::npos;
  }

 private:
  static inline int count_ = 0;
  std::string path_;
  bool usable_ = false;
};

}  // namespace pellark::test
