// Mutex and scoped lock with clang thread-safety annotations.
//
// Every lock of the daemon is a Mutex named after what it guards; members it
// guards say so with GUARDED_BY, and clang's -Wthread-safety checks the rule.
// Guards are scoped (MutexLock); there are no manual lock/unlock pairs.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PELLARK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELLARK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PELLARK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PELLARK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PELLARK_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) PELLARK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PELLARK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PELLARK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PELLARK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PELLARK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS PELLARK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace pellark {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Takes the lock.  While it is busy the caller first spins briefly (the
  // critical sections of this daemon are short); only when it is still busy
  // after that does `beforeWait` run, and then the thread sleeps on it.
  template <typename BeforeWait>
  void LockOr(BeforeWait&& beforeWait) ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    for (int spin = 0; spin < kSpins; ++spin) {
      if (mutex_.try_lock()) return;
      CpuRelax();
    }
    beforeWait();
    mutex_.lock();
  }

 private:
  static constexpr int kSpins = 100;
  static void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Mutex::LockOr: `beforeWait` runs before the thread would sleep on `mutex`.
  template <typename BeforeWait>
  MutexLock(Mutex& mutex, BeforeWait&& beforeWait) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.LockOr(beforeWait);
  }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Waits on a Mutex the caller already holds (through a MutexLock).
class CondVar {
 public:
  void Wait(Mutex& mutex) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<Mutex> relock(mutex, std::adopt_lock);
    cond_.wait(relock);
    relock.release();
  }
  void NotifyAll() { cond_.notify_all(); }

 private:
  std::condition_variable_any cond_;
};

}  // namespace pellark
