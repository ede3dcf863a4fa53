// ConnectionSlots: the count of connections held, under a cap; a slot is
// taken at the accept and given back at the close.  Lock-free, any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace pellark {

class ConnectionSlots {
 public:
  ConnectionSlots() = default;
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // 0: no cap (slots are still counted).  Before the first Take.
  void SetLimit(std::size_t limit) noexcept { limit_ = limit; }
  std::size_t Limit() const noexcept { return limit_; }

  // Takes a slot; false, and nothing taken, when all are held.
  bool Take() noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (limit_ != 0 && used >= limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
    return true;
  }
  // At the close, not when the thread ends: a client that reconnects right
  // after its close finds the slot free.
  void Give() noexcept { used_.fetch_sub(1, std::memory_order_relaxed); }

  std::size_t InUse() const noexcept { return used_.load(std::memory_order_relaxed); }

 private:
  std::size_t limit_ = 0;
  std::atomic<std::size_t> used_{0};
};

}  // namespace pellark
