// ThreadStacks: the stacks of the server's threads, mapped once and used
// again (each thread is still made new).  A thread that ends on its own is
// buried here; the pool's reaper joins it before its stack serves another.
// Thread-safe, one pool per process; Give and Bury never allocate.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

#include "base/Mutex.h"

namespace pellark {

struct ThreadStack {
  // Bytes at the top of every stack, above the part its thread uses: first
  // kObjectRoom for an object that lives as long as the thread (TIdThread's
  // own), then the pool's record of a burial.
  static constexpr std::size_t kRoom = 512;
  static constexpr std::size_t kObjectRoom = kRoom - 32;

  void* mapping = nullptr;  // the guard page, the stack, the room
  std::size_t mappingSize = 0;
  void* Base() const noexcept;        // lowest usable address
  std::size_t Size() const noexcept;  // usable bytes, below the room
  void* ObjectRoom() const noexcept;  // kObjectRoom bytes, 64-byte aligned
};

class ThreadStackPool {
 public:
  // Called by the reaper once a flood of threads is over (the daemon's
  // memory policy).
  using FloodOverHook = void (*)();

  ThreadStackPool() = default;
  ~ThreadStackPool() = delete;  // lives as long as the process

  struct Buried;

  static ThreadStackPool& Instance();

  // A free stack of `stackSize` usable bytes, or a new mapping.  Returns an
  // empty ThreadStack when no memory can be mapped or the reaper cannot be
  // started.
  ThreadStack Take(std::size_t stackSize) EXCLUDES(poolLock_);
  // Returns the stack of a thread that has been joined.  Never allocates.
  void Give(ThreadStack stack) noexcept EXCLUDES(poolLock_);
  // Takes an ended, unjoined thread running on `stack` (it may still be
  // on its way out); the stack is freed once the thread is joined.  Never
  // allocates: the record lives in the stack's own burial room.
  void Bury(pthread_t thread, ThreadStack stack) noexcept EXCLUDES(poolLock_);

  void SetFloodOverHook(FloodOverHook hook) noexcept { floodOver_.store(hook); }

  // Stacks taken and not yet given back (a burial counts until its join).
  std::size_t InUse() const EXCLUDES(poolLock_);

 private:
  // The reaper's loop: join each buried thread, then free its stack.
  void Reap() EXCLUDES(poolLock_);
  void CountTaken() REQUIRES(poolLock_);
  // Adds `stack` to the free ones unless as many as are kept are there;
  // false then, and the caller unmaps it.
  bool KeepFree(const ThreadStack& stack) noexcept REQUIRES(poolLock_);
  // Once a flood is over: the kept stacks' pages go, and the hook runs.
  void FloodIsOver() REQUIRES(poolLock_);

  static constexpr std::size_t kMaxFreeStacks = 32;

  mutable Mutex poolLock_;
  CondVar buriedSignal_;
  std::array<ThreadStack, kMaxFreeStacks> free_ GUARDED_BY(poolLock_);
  std::size_t freeCount_ GUARDED_BY(poolLock_) = 0;
  Buried* buried_ GUARDED_BY(poolLock_) = nullptr;  // newest first
  bool reaperStarted_ GUARDED_BY(poolLock_) = false;
  bool reaperWaiting_ GUARDED_BY(poolLock_) = false;
  std::size_t inUse_ GUARDED_BY(poolLock_) = 0;      // stacks taken and not given back
  std::size_t peakInUse_ GUARDED_BY(poolLock_) = 0;  // the most since the last flood
  std::atomic<FloodOverHook> floodOver_{nullptr};
};

}  // namespace pellark
