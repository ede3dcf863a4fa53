// Stacks for the server's threads, mapped once and used again.
//
// A thread whose stack the C library allocated has that stack handed back to
// the kernel (madvise) as the thread exits; on a busy multi-core machine the
// TLB shootdown this causes dominates the cost of a short connection.  So
// every TIdThread runs on a stack from this pool instead: a thread that ends
// on its own is "buried" here, the pool's reaper thread joins it (it is about
// to exit, so the join is short), and only then does its stack serve the
// next thread.  Each stack has a guard page below it, and above it a little
// room for the thread's burial record, so that a burial never allocates: a
// thread can always end, whatever the limits and however short memory is.
// The reaper is started with the first stack taken and runs as long as the
// process; a burial never makes a thread either.
//
// The pool keeps few free stacks, in fixed room.  Once a flood of threads is
// over it lets the pages of the kept stacks go, and calls the flood-over
// hook: the daemon's memory policy (giving the C library's heaps back) is
// the daemon's, not the pool's.
//
// Threads are still made new for every connection; only the memory under
// them is used again.  Thread-safe; one pool per process.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

#include "base/Mutex.h"

namespace pellark {

struct ThreadStack {
  void* mapping = nullptr;  // the guard page, the stack, the burial room
  std::size_t mappingSize = 0;
  void* Base() const noexcept;        // lowest usable address
  std::size_t Size() const noexcept;  // usable bytes
};

class ThreadStackPool {
 public:
  // Called by the reaper once a flood of threads is over.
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

  Mutex poolLock_;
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
