#include "net/ThreadStacks.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

#include "net/TIdThread.h"

namespace pellark {

namespace {
// Free stacks kept for reuse; more are unmapped.  Each keeps only the pages
// its threads touched (a few KiB), and none once a flood is over, so this
// bounds memory held while idle.
constexpr std::size_t kMaxFreeStacks = 32;
// Threads alive at once that count as a flood, and how few are left once it
// is over (see Reap).
constexpr std::size_t kFloodMark = 256;
constexpr std::size_t kQuiet = 16;

std::size_t PageSize() {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
}  // namespace

void* ThreadStack::Base() const {
  return static_cast<char*>(mapping) + PageSize();
}
std::size_t ThreadStack::Size() const {
  return mappingSize - PageSize();
}

ThreadStackPool& ThreadStackPool::Instance() {
  // Built in static storage and never destroyed: threads may still end while
  // the process is ending.
  alignas(ThreadStackPool) static unsigned char storage[sizeof(ThreadStackPool)];
  static ThreadStackPool* const pool = ::new (storage) ThreadStackPool(TIdThread::StackSize());
  return *pool;
}

void ThreadStackPool::Reap() {
  for (;;) {
    Buried next;
    {
      MutexLock lock(poolLock_);
      if (buried_.empty() && peakInUse_ >= kFloodMark && inUse_ <= kQuiet) {
        // A flood of threads (and the connections they served) is over: the
        // C library keeps what they freed in its heaps, held there by the
        // few blocks still alive above it, and each kept free stack holds
        // the pages its last thread touched.  Give both back, so the process
        // returns to its idle size.  Once per flood, never on a timer.
        peakInUse_ = inUse_;
        buried_.shrink_to_fit();  // empty now; it held the whole flood
        std::vector<ThreadStack> kept;
        kept.swap(free_);
        poolLock_.unlock();
        ::malloc_trim(0);
        for (const ThreadStack& stack : kept) ::madvise(stack.Base(), stack.Size(), MADV_DONTNEED);
        poolLock_.lock();
        // Stacks given back meanwhile are in the emptied list already; the
        // kept ones join them, within the bound.
        for (const ThreadStack& stack : kept) {
          if (!KeepFree(stack)) ::munmap(stack.mapping, stack.mappingSize);
        }
      }
      while (buried_.empty()) {
        reaperWaiting_ = true;
        buriedSignal_.Wait(poolLock_);
        reaperWaiting_ = false;
      }
      next = buried_.back();
      buried_.pop_back();
    }
    ::pthread_join(next.thread, nullptr);
    Give(next.stack);
  }
}

ThreadStack ThreadStackPool::Take() {
  {
    MutexLock lock(poolLock_);
    if (!reaperStarted_) {
      // Started with the first stack, never with a burial: ending a thread
      // must never need a new one.  Without a reaper no stack is handed out.
      try {
        // Lives as long as the pool, that is the process: never joined.
        std::thread([this] { Reap(); }).detach();
        reaperStarted_ = true;
      } catch (const std::system_error&) {
        return ThreadStack{};
      }
    }
    if (!free_.empty()) {
      const ThreadStack stack = free_.back();
      free_.pop_back();
      CountTaken();
      return stack;
    }
  }
  ThreadStack stack;
  stack.mappingSize = stackSize_ + PageSize();
  void* mapping = ::mmap(nullptr, stack.mappingSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return ThreadStack{};
  ::mprotect(mapping, PageSize(), PROT_NONE);  // the guard page
  stack.mapping = mapping;
  MutexLock lock(poolLock_);
  CountTaken();
  return stack;
}

void ThreadStackPool::CountTaken() {
  ++inUse_;
  peakInUse_ = std::max(peakInUse_, inUse_);
}

void ThreadStackPool::Give(ThreadStack stack) {
  if (stack.mapping == nullptr) return;
  {
    MutexLock lock(poolLock_);
    --inUse_;
    if (KeepFree(stack)) return;
  }
  ::munmap(stack.mapping, stack.mappingSize);
}

bool ThreadStackPool::KeepFree(const ThreadStack& stack) {
  if (free_.size() >= kMaxFreeStacks) return false;
  free_.push_back(stack);
  return true;
}

void ThreadStackPool::Bury(pthread_t thread, ThreadStack stack) {
  MutexLock lock(poolLock_);
  buried_.push_back(Buried{thread, stack});
  if (reaperWaiting_) buriedSignal_.NotifyAll();
}

}  // namespace pellark
