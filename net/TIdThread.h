// TIdThread: the thread model of the listener and the peer threads.  Made
// suspended; once started it runs BeforeRun, Run while neither stopped nor
// terminated, then AfterRun (also after a raise), on its own thread; an
// exception that leaves a step ends it, kept as the terminating message.
// Held in std::shared_ptr; Stop, Start and the flag reads from any thread.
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
#include "net/IntrusiveList.h"
#include "net/ThreadStacks.h"

namespace pellark {

// While it lives, SIGHUP and SIGTERM are blocked on the calling thread, so
// threads made meanwhile start with them blocked.  Every TIdThread is made
// so; other parts that make threads use it too.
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

  // The stack of every server thread (four times as much under sanitizers).
  static std::size_t StackSize() noexcept;

  // Creates the suspended POSIX thread.  Raises EThread when it cannot.
  TIdThread();
  // A thread made with `new` lives in the room at the top of its own stack
  // (net/ThreadStacks.h) when it fits, else on the heap; one made otherwise
  // (std::make_shared) takes a stack of its own.
  static void* operator new(std::size_t size);
  // At most what the room holds before the object.
  static constexpr std::size_t kRoomHeaderSize = 32;
  static void operator delete(void* object) noexcept;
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

  // Free-on-end: the thread owns itself through `self` and releases itself
  // on its own thread when it ends (dropped at once if it has ended).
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

  friend class TIdThreadMgr;

  pthread_t handle_{};
  ThreadStack stack_;
  bool inRoom_ = false;  // the object lives in stack_'s room, which goes with it
  // Its place in a manager's list of active threads (guarded by that list's
  // lock) and the manager's reference while it is listed.
  IntrusiveLink<TIdThread> listed_;
  std::shared_ptr<TIdThread> listedRef_;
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
