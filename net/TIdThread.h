// TIdThread: the thread model shared by the listener and the peer threads.
//
// A thread is created suspended (its POSIX thread exists and waits) and runs,
// once started, this loop on its own thread:
//
//   unless terminated (a never-started thread being released):
//     start step (BeforeRun) once
//     work step (Run) while neither stopped nor terminated
//     end step (AfterRun) once, also when the start or work step raised
//   (the model's "while not terminated" loop makes one pass: a stop request
//   makes a thread terminated as well as stopped)
//   an exception leaving a step ends the loop: its message is kept as the
//   terminating message, the exception event is called if set, nothing is
//   written anywhere;
//   then the thread is finished, and a free-on-end thread releases itself.
//
// Ownership: thread objects live in std::shared_ptr.  Whoever holds one owns
// it; a thread marked free-on-end (HandOverSelf) holds its own last
// reference and drops it on its own thread as its very last action, so its
// object is never freed under it.  A thread that is not free-on-end is ended
// by its owner with TerminateAndWaitFor before the owner lets it go.
//
// Stop, Start and the flag reads may come from any thread; the steps run
// only on the thread itself.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "base/Mutex.h"
#include "net/ThreadStacks.h"

namespace pellark {

// Blocks SIGHUP and SIGTERM on the calling thread while it lives, so the
// threads made meanwhile start with them blocked; the caller's own mask is
// restored afterwards.  Only the main thread takes those two signals: its
// pause is what they must cut short.  Every thread made through TIdThread
// is made so; other parts that make threads (the metrics endpoint) use it.
class HangupAndTerminateBlocked {
 public:
  HangupAndTerminateBlocked() noexcept;
  ~HangupAndTerminateBlocked();
  HangupAndTerminateBlocked(const HangupAndTerminateBlocked&) = delete;
  HangupAndTerminateBlocked& operator=(const HangupAndTerminateBlocked&) = delete;

 private:
  sigset_t previous_{};
  bool restore_ = false;
};

class TIdThread : public std::enable_shared_from_this<TIdThread> {
 public:
  // Called on the thread with the exception that ended it.
  using ExceptionEvent = std::function<void(TIdThread&, const std::exception&)>;

  // The stack of every thread of the server: enough for the deepest path
  // (a handler raising through the steps, with room to spare), small enough
  // that thousands of connections fit even in a 32-bit address space.
  // Sanitizer builds get four times as much.
  static std::size_t StackSize() noexcept;

  // Creates the suspended POSIX thread.  Raises EThread when it cannot.
  TIdThread();
  // On its own thread: lets the POSIX thread go (detach).  Elsewhere: waits
  // for a started thread to end, or wakes and reaps one never started.
  virtual ~TIdThread();

  TIdThread(const TIdThread&) = delete;
  TIdThread& operator=(const TIdThread&) = delete;

  // Lets a suspended (stopped) thread run.
  void Start();
  // Marks the thread terminated and stopped; the running step is not
  // interrupted, the loop ends when it returns.
  void Stop();
  // Waits until the POSIX thread has ended.  Not on the thread itself.
  void Join();
  void TerminateAndWaitFor();

  // From here the thread owns itself through `self` and releases itself when
  // it ends; if it has ended already, `self` is simply dropped.
  void HandOverSelf(std::shared_ptr<TIdThread> self);

  bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
  bool Stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
  bool Suspended() const noexcept { return suspended_.load(std::memory_order_acquire); }
  bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  bool IsCurrentThread() const noexcept;
  std::string TerminatingMessage() const EXCLUDES(lifeLock_);

  // Set before Start; unset in the daemon.
  ExceptionEvent OnException;

 protected:
  virtual void BeforeRun() {}
  virtual void Run() = 0;
  virtual void AfterRun() {}

 private:
  static void* Entry(void* thread);
  void Execute();
  void Terminate(const std::exception& error) noexcept;

  pthread_t handle_{};
  ThreadStack stack_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> stopped_{true};
  std::atomic<bool> suspended_{true};
  std::atomic<bool> finished_{false};

  // Held for the whole of a join, so two joins never race.
  Mutex joinLock_;
  bool joined_ GUARDED_BY(joinLock_) = false;  // joined, detached, or never created

  mutable Mutex lifeLock_;
  CondVar startSignal_;
  bool startRequested_ GUARDED_BY(lifeLock_) = false;
  std::shared_ptr<TIdThread> self_ GUARDED_BY(lifeLock_);
  // The message of the exception that ended the thread (cut to fit).
  char terminatingMessage_[64] GUARDED_BY(lifeLock_) = {};
};

}  // namespace pellark
