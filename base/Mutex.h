// Mutex and scoped lock with clang thread-safety annotations.
//
// Every lock of the daemon is a Mutex named after what it guards; members it
// guards say so with GUARDED_BY, and clang's -Wthread-safety checks the rule.
// Guards are scoped (MutexLock); a lock taken by hand (a try_lock that
// decides what to do next) is adopted by a MutexLock at once, so there are
// no manual lock/unlock pairs.
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>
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
  // One step of a spin: tells the core that this thread waits.
  static void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  Mutex() noexcept { ::pthread_mutex_init(&mutex_, nullptr); }
  ~Mutex() { ::pthread_mutex_destroy(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { ::pthread_mutex_lock(&mutex_); }
  void unlock() RELEASE() { ::pthread_mutex_unlock(&mutex_); }
  bool try_lock() TRY_ACQUIRE(true) { return ::pthread_mutex_trylock(&mutex_) == 0; }
  // For CondVar.
  pthread_mutex_t* Native() noexcept { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over a lock the caller has just acquired (try_lock, lock).
  MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Waits on a Mutex the caller already holds (through a MutexLock); a timed
// wait runs on the steady clock (CLOCK_MONOTONIC).
class CondVar {
 public:
  CondVar() noexcept {
    pthread_condattr_t attributes;
    ::pthread_condattr_init(&attributes);
    ::pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    ::pthread_cond_init(&cond_, &attributes);
    ::pthread_condattr_destroy(&attributes);
  }
  ~CondVar() { ::pthread_cond_destroy(&cond_); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mutex) REQUIRES(mutex) { ::pthread_cond_wait(&cond_, mutex.Native()); }
  // Waits until notified (or woken spuriously) or `deadline`; false once
  // the deadline has passed.
  bool WaitUntil(Mutex& mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
    const auto since = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec until{static_cast<time_t>(seconds.count()),
                         static_cast<long>((since - seconds) / std::chrono::nanoseconds(1))};
    return ::pthread_cond_timedwait(&cond_, mutex.Native(), &until) == 0 ||
           std::chrono::steady_clock::now() < deadline;
  }
  void NotifyAll() { ::pthread_cond_broadcast(&cond_); }

 private:
  pthread_cond_t cond_;
};

}  // namespace pellark
