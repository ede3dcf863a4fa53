// ConnectionLimits: the cap on the connections held and the descriptors
// kept free for the process's own work, fitted once to the host before
// serving.  Then Admit runs on the listener, Shortfall on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/ConnectionSlots.h"

namespace pellark {

// A memory control group's limit and what the group holds now, in bytes.
struct GroupMemory {
  std::uint64_t Limit = 0;
  std::uint64_t Usage = 0;
};

// What the host allows the process, read at start (daemon/HostLimits.h).
struct HostLimits {
  // The soft RLIMIT_NOFILE once raised to the hard one; 0: unlimited.
  std::uint64_t DescriptorLimit = 0;
  // Descriptors the process holds, its listening sockets counted.
  std::size_t DescriptorsHeld = 0;
  // Descriptors other parts of the process may open while serving (the
  // metrics endpoint), kept free on top of the connections' reserve.
  std::size_t OtherDescriptors = 0;
  // The group with the least room (limit - usage) up the tree, if any.
  std::optional<GroupMemory> Group;
  // Bytes the process may map (0: no bound worth one) and maps now.
  std::uint64_t AddressSpace = 0;
  std::uint64_t Mapped = 0;
  std::size_t PageSize = 4096;
  // A connection thread's stack.
  std::size_t StackSize = 0;
};

class ConnectionLimits {
 public:
  // Kept free below the limit beyond what is held at start: a cycle's
  // (below), the connection taken over the cap only to be closed, more.
  static constexpr std::size_t kDescriptorReserve = 16;
  // What the main loop may hold at once in one cycle: the log's claim (the
  // open, a second descriptor of it, the walk of its path, the check of its
  // name), a notification socket, the C library's own.
  static constexpr std::size_t kCycleDescriptors = 8;
  // A connection's cost to a memory group (34 KiB measured), with room.
  static constexpr std::uint64_t kGroupBytesPerConnection = 40 * 1024;
  // The input budget of all connections together when none is given.
  static constexpr std::size_t kDefaultPendingInput = std::size_t{64} << 20;

  ConnectionLimits() = default;
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  struct Fitted {
    std::size_t Cap = 0;           // 0: none
    std::size_t PendingInput = 0;  // the input budget
  };
  // The cap under `requested` (0: none) and `host`; the budget is
  // `pendingInput`, lowered to fit a memory group when `fitBudget`.
  static Fitted Compute(std::size_t requested, const HostLimits& host, std::size_t pendingInput,
                        bool fitBudget);

  // Before serving.  Apply keeps the room too; SetCap (a component used on
  // its own) only caps.
  void Apply(const Fitted& fitted, const HostLimits& host) noexcept;
  void SetCap(std::size_t cap) noexcept { slots_.SetLimit(cap); }

  std::size_t Cap() const noexcept { return slots_.Limit(); }
  std::size_t InUse() const noexcept { return slots_.InUse(); }
  ConnectionSlots& Slots() noexcept { return slots_; }

  // Takes a slot for the connection just accepted as `descriptor`; false
  // (nothing taken) when the cap is reached or the limit in force leaves no
  // room for one more.
  bool Admit(int descriptor) noexcept;
  // Descriptors a main-loop cycle lacks below the limit in force (0: none;
  // 1 when none is free to count them with); walks /proc/self/fd only when
  // the room is not plainly there.
  std::size_t Shortfall() const noexcept;

 private:
  // Whether held + `connections` + the kept room fit under `limit`.
  bool Fits(std::size_t connections, std::uint64_t limit) const noexcept;

  ConnectionSlots slots_;
  bool keepRoom_ = false;
  std::size_t held_ = 0;   // descriptors the process held at start
  std::size_t kept_ = 0;   // kept free beyond them
  std::size_t cycle_ = 0;  // what the main loop needs at once
};

// The soft descriptor limit in force now; 0: unlimited or unknown.
std::uint64_t DescriptorLimitInForce() noexcept;

// The descriptors the process holds with a number below `limit` (all of
// them for 0); nullopt when they cannot be counted (none left to list them).
std::optional<std::size_t> OpenDescriptorsBelow(std::uint64_t limit) noexcept;

}  // namespace pellark
