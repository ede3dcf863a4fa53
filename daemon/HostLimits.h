// What the host allows the daemon, read once at start: the descriptor limit
// (the soft one raised to the hard one first), the descriptors held, the
// memory group with the least room, the address space.  What fits under
// them is ConnectionLimits' (net/ConnectionLimits.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "net/ConnectionLimits.h"

namespace pellark {

// The host's figures, the descriptor limit raised first (failure leaves it
// as it was).  `listening`: the listening sockets the server will hold
// besides those open now; `otherDescriptors`: what other parts of the
// process may open while serving (kMetricsDescriptors with the endpoint).
HostLimits ReadHostLimits(std::size_t listening, std::size_t otherDescriptors);

// The memory group (cgroup v2 memory.max and memory.current, v1
// memory.limit_in_bytes and memory.usage_in_bytes) with the least room left
// of the daemon's own and its ancestors up to the mount, each group's limit
// taken with its own usage: read from `root` + /proc/self/cgroup,
// /proc/self/mountinfo and the groups' files (`root` is empty but in
// tests); nullopt when no limit applies or none can be read.
std::optional<GroupMemory> ReadGroupMemory(const std::string& root = "");

}  // namespace pellark
