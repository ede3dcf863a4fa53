// HostLimits: what the host allows the daemon (descriptors, memory group,
// address space), read once at start on the main thread; what fits under
// it is ConnectionLimits' (net/ConnectionLimits.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "net/ConnectionLimits.h"

namespace pellark {

// The host's figures, the soft descriptor limit first raised to the hard
// one if it can be.  `listening`: listening sockets still to open;
// `otherDescriptors`: what other parts may open (kMetricsDescriptors).
HostLimits ReadHostLimits(std::size_t listening, std::size_t otherDescriptors);

// Of the daemon's memory group and its ancestors (cgroup v1 or v2), the one
// with the least room; nullopt when none has a limit or none can be read.
// `root` prefixes every file read (tests only).
std::optional<GroupMemory> ReadGroupMemory(const std::string& root = "");

// The files ReadGroupMemory reads: each level's limit and usage.
std::vector<std::string> GroupMemoryFiles();

}  // namespace pellark
