// The process's own figures, read from /proc for the conventional process_*
// metrics: resident and virtual memory, CPU time, threads, descriptors open
// and allowed, and when the process started; and the whole-file read that
// the daemon's /proc and cgroup readers share.
#pragma once

#include <cstdint>
#include <string>

namespace pellark {

struct ProcessStats {
  bool Read = false;  // false: /proc/self/stat could not be read
  double CpuSeconds = 0;
  double StartTime = 0;  // seconds since the epoch
  std::uint64_t ResidentBytes = 0;
  std::uint64_t VirtualBytes = 0;
  std::uint64_t Threads = 0;
  std::uint64_t OpenDescriptors = 0;
  std::uint64_t MaxDescriptors = 0;  // the soft limit; 0 when unlimited
};

ProcessStats ReadProcessStats();

// The descriptors the process holds now (from /proc/self/fd); 0 if unknown.
std::uint64_t CountOpenDescriptors();

// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace pellark
