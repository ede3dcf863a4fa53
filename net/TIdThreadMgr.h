// TIdThreadMgr: where the server component gets its peer threads, each new
// and never reused, listed until taken back.  GetThread (the listener) and
// ReleaseThread (each peer thread at its end) may run at once; the list's
// lock is never held with the server's peer list lock.  Releasing a manager
// neither stops nor waits for the threads on its list.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/Mutex.h"
#include "net/TIdThread.h"

namespace pellark {

class TIdThreadMgr {
 public:
  // Makes a new, suspended thread of the manager's thread class.
  using ThreadClass = std::function<std::shared_ptr<TIdThread>()>;

  TIdThreadMgr() = default;
  virtual ~TIdThreadMgr();
  TIdThreadMgr(const TIdThreadMgr&) = delete;
  TIdThreadMgr& operator=(const TIdThreadMgr&) = delete;

  // Set by the server component at each activation; a reactivation may set
  // it while the spare-thread maker is making a thread of the old one.
  void SetThreadClass(ThreadClass threadClass) EXCLUDES(threadClassLock_) {
    MutexLock lock(threadClassLock_);
    threadClass_ = std::move(threadClass);
  }

  // Hands out a new suspended thread and lists it.  Raises EThread.
  virtual std::shared_ptr<TIdThread> GetThread() = 0;

  // Takes `thread` back: on the thread itself it becomes free-on-end; from
  // another thread it is stopped, joined and released.  Then it leaves the
  // list.
  virtual void ReleaseThread(TIdThread& thread) = 0;

  std::size_t ActiveThreadCount() const EXCLUDES(activeThreadsLock_);

 protected:
  std::shared_ptr<TIdThread> MakeThread() const EXCLUDES(threadClassLock_) {
    ThreadClass make;
    {
      MutexLock lock(threadClassLock_);
      make = threadClass_;
    }
    return make();
  }

  // Lists `thread`; the list holds a reference to it until it is unlisted.
  void List(std::shared_ptr<TIdThread> thread) EXCLUDES(activeThreadsLock_);
  // Takes `thread` off the list and returns the list's reference (null when
  // it was not listed).
  std::shared_ptr<TIdThread> Unlist(TIdThread& thread) EXCLUDES(activeThreadsLock_);

 private:
  // Guards the list, whose links and references live in the threads
  // themselves (TIdThread::listed_ and listedRef_): no memory of its own
  // per thread.
  mutable Mutex activeThreadsLock_;
  IntrusiveList<TIdThread, &TIdThread::listed_> activeThreads_ GUARDED_BY(activeThreadsLock_);
  mutable Mutex threadClassLock_;
  ThreadClass threadClass_ GUARDED_BY(threadClassLock_);
};

// The default manager: keeps kSpareThreads new, suspended threads made
// ahead by a thread of its own (from the first hand out on), and makes one
// on the spot when none is ready; spares never handed out end with it.
class TIdThreadMgrDefault : public TIdThreadMgr {
 public:
  // How many spare threads the maker keeps ready.
  static constexpr std::size_t kSpareThreads = 4;

  TIdThreadMgrDefault() = default;
  // Stops the maker and ends the spares; listed threads as above.
  ~TIdThreadMgrDefault() override;

  std::shared_ptr<TIdThread> GetThread() override;
  void ReleaseThread(TIdThread& thread) override;

  std::size_t SpareThreadCount() const EXCLUDES(sparesLock_);

 private:
  class SpareMaker;

  // A spare thread, or null; starts the maker the first time.
  std::shared_ptr<TIdThread> TakeSpare() EXCLUDES(sparesLock_);

  mutable Mutex sparesLock_;
  CondVar sparesWanted_;
  std::vector<std::shared_ptr<TIdThread>> spares_ GUARDED_BY(sparesLock_);
  bool makerWaiting_ GUARDED_BY(sparesLock_) = false;
  bool makerFailed_ GUARDED_BY(sparesLock_) = false;  // until the next hand out
  bool stopping_ GUARDED_BY(sparesLock_) = false;
  std::shared_ptr<TIdThread> maker_ GUARDED_BY(sparesLock_);
};

}  // namespace pellark
