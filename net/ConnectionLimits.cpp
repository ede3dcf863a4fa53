#include "net/ConnectionLimits.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

namespace pellark {

namespace {
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
}  // namespace

ConnectionLimits::Fitted ConnectionLimits::Compute(std::size_t requested, const HostLimits& host,
                                                   std::size_t pendingInput, bool fitBudget) {
  Fitted fitted{requested, pendingInput};
  auto lower = [&](std::uint64_t cap) {
    const std::size_t bound = static_cast<std::size_t>(std::max<std::uint64_t>(1, cap));
    if (fitted.Cap == 0 || fitted.Cap > bound) fitted.Cap = bound;
  };
  // Descriptors: the limit less what the process holds and keeps free.
  if (host.DescriptorLimit != 0) {
    const std::uint64_t needed = host.DescriptorsHeld + kDescriptorReserve + host.OtherDescriptors;
    lower(host.DescriptorLimit > needed ? host.DescriptorLimit - needed : 1);
  }
  // A memory group: an eighth of the limit (at least 8 MiB) stays for the
  // process, twice the budget for the input's storage (the budget an eighth
  // of the limit, at most the default), the rest holds connections.
  if (host.Group) {
    const GroupMemory& group = *host.Group;
    const std::uint64_t margin = std::max<std::uint64_t>(8 * kMiB, group.Limit / 8);
    const std::uint64_t budget = std::min<std::uint64_t>(kDefaultPendingInput, group.Limit / 8);
    const std::uint64_t taken = group.Usage + margin + 2 * budget;
    lower((group.Limit > taken ? group.Limit - taken : 0) / kGroupBytesPerConnection);
    if (fitBudget) {
      const std::uint64_t fit = std::max<std::uint64_t>(budget, 64 * 1024);
      fitted.PendingInput = static_cast<std::size_t>(std::min<std::uint64_t>(pendingInput, fit));
    }
  }
  // The address space: every connection maps a thread stack with its guard
  // pages and some heap; 256 MiB and the input's storage stay free.
  if (host.AddressSpace != 0) {
    constexpr std::uint64_t kHeapPerConnection = 16 * 1024;
    const std::uint64_t taken = host.Mapped + 256 * kMiB + 2 * std::uint64_t{fitted.PendingInput};
    const std::uint64_t perConnection = host.StackSize + 2 * host.PageSize + kHeapPerConnection;
    lower(host.AddressSpace > taken ? (host.AddressSpace - taken) / perConnection : 0);
  }
  return fitted;
}

void ConnectionLimits::Apply(const Fitted& fitted, const HostLimits& host) noexcept {
  slots_.SetLimit(fitted.Cap);
  keepRoom_ = true;
  held_ = host.DescriptorsHeld;
  kept_ = kDescriptorReserve + host.OtherDescriptors;
  cycle_ = kCycleDescriptors + host.OtherDescriptors;
}

bool ConnectionLimits::Fits(std::size_t connections, std::uint64_t limit) const noexcept {
  return std::uint64_t{held_} + connections + kept_ <= limit;
}

bool ConnectionLimits::Admit(int descriptor) noexcept {
  if (keepRoom_) {
    // Read at every accept: the limit may be lowered from outside while the
    // daemon serves.
    const std::uint64_t limit = DescriptorLimitInForce();
    // Both must leave the room free: the new number (the lowest free one)
    // with the kept room above it, and the count of what is held.
    if (limit != 0 && (descriptor < 0 || std::uint64_t(descriptor) + kept_ >= limit ||
                       !Fits(slots_.InUse() + 1, limit))) {
      return false;
    }
  }
  return slots_.Take();
}

std::size_t ConnectionLimits::Shortfall() const noexcept {
  if (!keepRoom_) return 0;
  const std::uint64_t limit = DescriptorLimitInForce();
  if (limit == 0 || Fits(slots_.InUse(), limit)) return 0;
  // The limit was lowered under what is held: count what is free below it.
  const std::optional<std::size_t> open = OpenDescriptorsBelow(limit);
  if (!open) return 1;  // none free, not even one to count with: that one first
  const std::uint64_t free = limit > *open ? limit - *open : 0;
  return free >= cycle_ ? 0 : static_cast<std::size_t>(cycle_ - free);
}

std::uint64_t DescriptorLimitInForce() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

std::optional<std::size_t> OpenDescriptorsBelow(std::uint64_t limit) noexcept {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (limit == 0 || std::strtoull(entry->d_name, nullptr, 10) < limit) ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the directory's own
}

}  // namespace pellark
