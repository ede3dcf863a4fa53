#include "net/ThreadStacks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

namespace pellark {

namespace {
// Threads alive at once that count as a flood, and how few are left once it
// is over (see Reap).
constexpr std::size_t kFloodMark = 256;
constexpr std::size_t kQuiet = 16;
// The top of the room, for a burial record.  The room is as small as the
// object that lives in it allows: every byte of it pushes the thread's
// descriptor, its TLS and its frames down, and a connection whose frames
// reach a third page of its stack costs 4 KiB more (the console's path into
// a pipe reaches 7.4 KiB below the room).
constexpr std::size_t kBurialRoom = ThreadStack::kRoom - ThreadStack::kObjectRoom;

std::size_t PageSize() noexcept {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
}  // namespace

// A thread whose stack the C library allocated has that stack handed back to
// the kernel (madvise) as the thread exits; on a busy multi-core machine the
// TLB shootdown this causes dominates the cost of a short connection.  So
// every TIdThread runs on a stack from this pool instead: a thread that ends
// on its own is buried here, the reaper joins it (it is about to exit, so
// the join is short), and only then does its stack serve the next thread.
// Each stack has a guard page below it, and at its top a little room for the
// thread's burial record, so that a burial never allocates: a thread can
// always end, whatever the limits and however short memory is.  The room
// lies in the page that the C library's thread descriptor and static TLS
// take at the top of the stack, which every thread touches anyway: an
// object kept there (the thread's own) costs no memory of its own.  Free
// stacks are kept in fixed room, few of them.

// A thread waiting for the reaper, in its stack's burial room: above what
// the thread itself uses, so it can be written while the thread still runs.
struct ThreadStackPool::Buried {
  pthread_t thread;
  ThreadStack stack;
  Buried* next;
};
static_assert(sizeof(ThreadStackPool::Buried) <= kBurialRoom);

void* ThreadStack::Base() const noexcept {
  return static_cast<char*>(mapping) + PageSize();
}
std::size_t ThreadStack::Size() const noexcept {
  return mappingSize - PageSize() - kRoom;
}
void* ThreadStack::ObjectRoom() const noexcept {
  return static_cast<char*>(Base()) + Size();
}

ThreadStackPool& ThreadStackPool::Instance() {
  // Built in static storage and never destroyed: threads may still end while
  // the process is ending.
  alignas(ThreadStackPool) static unsigned char storage[sizeof(ThreadStackPool)];
  static ThreadStackPool* const pool = ::new (storage) ThreadStackPool();
  return *pool;
}

void ThreadStackPool::FloodIsOver() {
  // Each kept free stack holds the pages its last thread touched: they go
  // back, and so, through the hook, may what the flood's connections freed
  // (giving the C library's heaps back is the daemon's policy, not the
  // pool's).  Once per flood, never on a timer.
  peakInUse_ = inUse_;
  std::array<ThreadStack, kMaxFreeStacks> kept = free_;
  const std::size_t keptCount = std::exchange(freeCount_, 0);
  poolLock_.unlock();
  if (const FloodOverHook hook = floodOver_.load()) hook();
  for (std::size_t i = 0; i < keptCount; ++i) {
    ::madvise(kept[i].Base(), kept[i].Size(), MADV_DONTNEED);
  }
  poolLock_.lock();
  // Stacks given back meanwhile are in the emptied room already; the kept
  // ones join them, within the bound.
  for (std::size_t i = 0; i < keptCount; ++i) {
    if (!KeepFree(kept[i])) ::munmap(kept[i].mapping, kept[i].mappingSize);
  }
}

void ThreadStackPool::Reap() {
  for (;;) {
    Buried next;
    {
      MutexLock lock(poolLock_);
      if (buried_ == nullptr && peakInUse_ >= kFloodMark && inUse_ <= kQuiet) FloodIsOver();
      while (buried_ == nullptr) {
        reaperWaiting_ = true;
        buriedSignal_.Wait(poolLock_);
        reaperWaiting_ = false;
      }
      next = *buried_;  // a copy: the record goes with the stack
      buried_ = next.next;
    }
    ::pthread_join(next.thread, nullptr);
    Give(next.stack);
  }
}

ThreadStack ThreadStackPool::Take(std::size_t stackSize) {
  const std::size_t mappingSize = stackSize + PageSize();
  {
    MutexLock lock(poolLock_);
    if (!reaperStarted_) {
      // Started with the first stack, never with a burial: ending a thread
      // must never need a new one.  Without a reaper no stack is handed out.
      // It runs as long as the process.
      try {
        // Lives as long as the pool, that is the process: never joined.
        std::thread([this] { Reap(); }).detach();
        reaperStarted_ = true;
      } catch (const std::system_error&) {
        return ThreadStack{};
      }
    }
    while (freeCount_ > 0) {
      const ThreadStack stack = free_[--freeCount_];
      if (stack.mappingSize == mappingSize) {
        CountTaken();
        return stack;
      }
      ::munmap(stack.mapping, stack.mappingSize);  // made for another size
    }
  }
  ThreadStack stack;
  stack.mappingSize = mappingSize;
  void* mapping = ::mmap(nullptr, stack.mappingSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return ThreadStack{};
  ::mprotect(mapping, PageSize(), PROT_NONE);  // the guard page
  stack.mapping = mapping;
  MutexLock lock(poolLock_);
  CountTaken();
  return stack;
}

std::size_t ThreadStackPool::InUse() const {
  MutexLock lock(poolLock_);
  return inUse_;
}

void ThreadStackPool::CountTaken() {
  ++inUse_;
  peakInUse_ = std::max(peakInUse_, inUse_);
}

void ThreadStackPool::Give(ThreadStack stack) noexcept {
  if (stack.mapping == nullptr) return;
  {
    MutexLock lock(poolLock_);
    --inUse_;
    if (KeepFree(stack)) return;
  }
  ::munmap(stack.mapping, stack.mappingSize);
}

bool ThreadStackPool::KeepFree(const ThreadStack& stack) noexcept {
  if (freeCount_ >= kMaxFreeStacks) return false;
  free_[freeCount_++] = stack;
  return true;
}

void ThreadStackPool::Bury(pthread_t thread, ThreadStack stack) noexcept {
  void* room = static_cast<char*>(stack.mapping) + stack.mappingSize - kBurialRoom;
  Buried* record = ::new (room) Buried{thread, stack, nullptr};
  MutexLock lock(poolLock_);
  record->next = buried_;
  buried_ = record;
  if (reaperWaiting_) buriedSignal_.NotifyAll();
}

}  // namespace pellark
