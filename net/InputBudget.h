// InputBudget: the bytes of pending input all connections together may
// hold (LineBuffer charges and gives them back).  Lock-free, any thread.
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
  // The connection whose input grows is the one refused (and closed), not
  // the biggest: its input needs the memory now, no other connection's
  // thread has to be reached, and a client within its share never loses
  // input because another one floods.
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
