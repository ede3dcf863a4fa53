// ConnectionLimits: how many client connections the server holds, and the
// descriptors it keeps free for the process's own work.
//
// Fit, once before serving: the cap is the lowest of what the operator asks
// (--max-connections) and what the host leaves room for (the descriptor
// limit less what the process holds and keeps free, a memory group, the
// address space); the default input budget is fitted to a memory group too.
// While serving: Admit at every accept takes a slot under the cap and only
// while the descriptor limit in force (it may be lowered from outside) still
// leaves the kept room free; Shortfall tells the main loop how many
// descriptors it lacks below that limit (TIdTCPServer::KeepDescriptorRoom
// closes connections to give them back).  Admit runs on the listener,
// Shortfall on the main thread; both are lock-free.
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
  // Descriptors kept free below the limit beyond those the process holds at
  // start: the log (opened for every line) and its lock's re-open, the
  // connection the listener takes over the cap only to close it, the
  // notification socket, and what the C library opens on its own (the time
  // zone, the locale).  Clients never take these.
  static constexpr std::size_t kDescriptorReserve = 16;
  // What the main loop needs free at once for one cycle: the log, its
  // lock's re-open beside the lock held, a notification socket, one more.
  static constexpr std::size_t kCycleDescriptors = 4;
  // What a connection costs a memory group (measured about 34 KiB: the
  // thread's kernel stack, the stack pages it touches, the socket), with
  // some room to spare.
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
  // The cap under `requested` (0: none) and `host`, and the input budget:
  // `pendingInput` as given, or, when `fitBudget`, lowered to what a memory
  // group leaves room for.  Pure: the figures are the host's as read.
  static Fitted Compute(std::size_t requested, const HostLimits& host, std::size_t pendingInput,
                        bool fitBudget);

  // Takes `fitted` and the room to keep; before serving.  Without a call the
  // server has no cap and keeps no room (a component used on its own).
  void Apply(const Fitted& fitted, const HostLimits& host) noexcept;
  // Only a cap, no room kept (tests, a component used on its own).
  void SetCap(std::size_t cap) noexcept { slots_.SetLimit(cap); }

  std::size_t Cap() const noexcept { return slots_.Limit(); }
  std::size_t InUse() const noexcept { return slots_.InUse(); }
  ConnectionSlots& Slots() noexcept { return slots_; }

  // Takes a slot for the connection just accepted as `descriptor`; false
  // (nothing taken) when the cap is reached or the limit in force leaves no
  // room for one more.
  bool Admit(int descriptor) noexcept;
  // Descriptors the main loop lacks below the limit in force now (0: none).
  // Cheap while the room is plainly there; otherwise it counts the open
  // descriptors below the limit (a walk of /proc/self/fd).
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
