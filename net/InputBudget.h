// InputBudget: the memory that the pending input of all connections together
// may hold.
//
// Each connection's line buffer charges the bytes of input it holds beyond
// the first 128 (its inline room) as they arrive, and gives them back as its lines are taken
// (LineBuffer); input the budget cannot cover is refused, and the connection
// that received it is closed as one passing its own line bound is.  The
// budget counts input, not storage: the memory behind it may be up to twice
// as much.  The growing connection pays, not the biggest: it is
// the one whose input needs the memory now, no other connection's thread has
// to be reached, and a client that stays within its share never loses input
// because another one floods.  Thread-safe, lock-free.
#pragma once

#include <atomic>
#include <cstddef>

namespace pellark {

class InputBudget {
 public:
  explicit InputBudget(std::size_t limit) noexcept : limit_(limit) {}
  InputBudget(const InputBudget&) = delete;
  InputBudget& operator=(const InputBudget&) = delete;

  // Takes `bytes`; false, and nothing taken, when they would pass the limit.
  bool Take(std::size_t bytes) noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t Used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::size_t Limit() const noexcept { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace pellark
