// A number from another process's /proc/PID/status, for the load tools'
// memory and thread counts.  Reads the file once per call; any thread.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// The number after `field` (such as "VmRSS:", in KiB, or "Threads:") in the
// status of process `pid`, or -1 where the process or the field is missing.
inline long ProcStatusNumber(int pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

}  // namespace bench
