// The memory the host allows the daemon, and the connection cap and input
// budget that fit in it.
//
// A memory control group (cgroup v2 memory.max, v1 memory.limit_in_bytes;
// the lowest of the group and its ancestors) kills the process that passes
// it, and every idle connection costs the group about 34 KiB (measured: the
// thread's kernel stack, the pages of its stack it touches, the socket), so
// in a small group a few thousand idle clients, or the default 64 MiB input
// budget alone, would be enough.  A 32-bit process runs out of address
// space first: every connection maps a thread stack.  The daemon reads both
// limits at start and fits its cap and its default budget under them, with
// room left for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pellark {

// What a connection costs a memory group, with some room to spare.
constexpr std::uint64_t kGroupBytesPerConnection = 40 * 1024;

struct GroupMemory {
  std::uint64_t Limit = 0;  // bytes
  std::uint64_t Usage = 0;  // bytes the group holds now
};

// The memory group's limit and usage, read from `root` + /proc/self/cgroup,
// /proc/self/mountinfo and the group's files (`root` is empty but in tests);
// nullopt when no limit applies or it cannot be read.
std::optional<GroupMemory> ReadGroupMemory(const std::string& root = "");

struct MemoryFit {
  std::size_t Connections = 0;   // the most connections that fit (at least 1)
  std::size_t PendingInput = 0;  // the default input budget that fits
};

// The cap and default budget under a group of `limit` bytes that holds
// `usage` now: a margin of an eighth of the limit (at least 8 MiB) for the
// daemon itself, twice the budget for the input's storage (an eighth of the
// limit, at most the default budget), the rest for connections.
MemoryFit FitToGroup(const GroupMemory& group);

// The most connections the address space leaves room for, or 0 when it
// sets no bound worth one (a 64-bit process without RLIMIT_AS): each maps a
// thread stack of `stackSize` with its guard pages and some heap; a margin
// of 256 MiB and `inputStorage` bytes stay free.
std::size_t AddressSpaceCap(std::size_t stackSize, std::size_t inputStorage);

}  // namespace pellark
