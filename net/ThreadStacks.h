// Stacks for the server's threads, mapped once and used again.
//
// A thread whose stack the C library allocated has that stack handed back to
// the kernel (madvise) as the thread exits; on a busy multi-core machine the
// TLB shootdown this causes dominates the cost of a short connection.  So
// every TIdThread runs on a stack from this pool instead: a thread that ends
// on its own is "buried" here, the pool's reaper thread joins it (it is about
// to exit, so the join is short), and only then does its stack serve the
// next thread.  Each stack has a guard page below it.  The reaper is started
// with the first stack taken and runs as long as the process; a burial never
// makes a thread, so a thread can always end, whatever the limits.
//
// Threads are still made new for every connection; only the memory under
// them is used again.  Thread-safe; one pool per process.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <vector>

#include "base/Mutex.h"

namespace pellark {

struct ThreadStack {
  void* mapping = nullptr;  // the guard page, then the stack
  std::size_t mappingSize = 0;
  void* Base() const;        // lowest usable address
  std::size_t Size() const;  // usable bytes
};

class ThreadStackPool {
 public:
  // The size every stack has, guard page excluded.
  explicit ThreadStackPool(std::size_t stackSize) : stackSize_(stackSize) {}
  ~ThreadStackPool() = delete;  // lives as long as the process

  static ThreadStackPool& Instance();

  // A free stack, or a new mapping.  Returns an empty ThreadStack when no
  // memory can be mapped or the reaper cannot be started.
  ThreadStack Take() EXCLUDES(poolLock_);
  // Returns the stack of a thread that has been joined.
  void Give(ThreadStack stack) EXCLUDES(poolLock_);
  // Takes an ended, unjoined thread; its stack is freed once it is joined.
  void Bury(pthread_t thread, ThreadStack stack) EXCLUDES(poolLock_);

 private:
  struct Buried {
    pthread_t thread;
    ThreadStack stack;
  };

  // The reaper's loop: join each buried thread, then free its stack.
  void Reap() EXCLUDES(poolLock_);
  void CountTaken() REQUIRES(poolLock_);
  // Adds `stack` to the free ones unless as many as are kept are there;
  // false then, and the caller unmaps it.
  bool KeepFree(const ThreadStack& stack) REQUIRES(poolLock_);

  const std::size_t stackSize_;
  Mutex poolLock_;
  CondVar buriedSignal_;
  std::vector<ThreadStack> free_ GUARDED_BY(poolLock_);
  std::vector<Buried> buried_ GUARDED_BY(poolLock_);
  bool reaperStarted_ GUARDED_BY(poolLock_) = false;
  bool reaperWaiting_ GUARDED_BY(poolLock_) = false;
  std::size_t inUse_ GUARDED_BY(poolLock_) = 0;      // stacks taken and not given back
  std::size_t peakInUse_ GUARDED_BY(poolLock_) = 0;  // the most since the last trim
};

}  // namespace pellark
