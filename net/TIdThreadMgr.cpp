#include "net/TIdThreadMgr.h"

#include <utility>
#include <vector>

namespace pellark {

// Each listed thread is handed its own reference, so that it stays alive
// until it ends.
TIdThreadMgr::~TIdThreadMgr() {
  // Unlisted at once, all of them: a thread taken back from here on finds
  // itself unlisted and leaves its links and reference alone.  Each is
  // handed its reference outside the lock.
  auto listed = [this] {
    MutexLock lock(activeThreadsLock_);
    return activeThreads_.TakeAll();
  }();
  while (TIdThread* thread = listed.Take()) {
    std::shared_ptr<TIdThread> reference = std::move(thread->listedRef_);
    thread->HandOverSelf(std::move(reference));  // `thread` may be gone from here
  }
}

std::size_t TIdThreadMgr::ActiveThreadCount() const {
  MutexLock lock(activeThreadsLock_);
  return activeThreads_.Size();
}

void TIdThreadMgr::List(std::shared_ptr<TIdThread> thread) {
  TIdThread& listed = *thread;
  MutexLock lock(activeThreadsLock_);
  listed.listedRef_ = std::move(thread);
  activeThreads_.PushFront(listed);
}

std::shared_ptr<TIdThread> TIdThreadMgr::Unlist(TIdThread& thread) {
  MutexLock lock(activeThreadsLock_);
  if (!activeThreads_.Remove(thread)) return nullptr;
  return std::move(thread.listedRef_);
}

// The spare-thread maker's thread: waits until spares are wanted, makes them.
// Making a POSIX thread is the dearest part of taking a new connection; the
// maker moves the moment of making off the accept path.  Each thread is
// still new and serves one connection only.
class TIdThreadMgrDefault::SpareMaker : public TIdThread {
 public:
  explicit SpareMaker(TIdThreadMgrDefault& manager) : manager_(manager) {}

 protected:
  void Run() override {
    {
      MutexLock lock(manager_.sparesLock_);
      while (!manager_.stopping_ &&
             (manager_.makerFailed_ || manager_.spares_.size() >= kSpareThreads)) {
        manager_.makerWaiting_ = true;
        manager_.sparesWanted_.Wait(manager_.sparesLock_);
        manager_.makerWaiting_ = false;
      }
      if (manager_.stopping_) {
        Stop();
        return;
      }
    }
    std::shared_ptr<TIdThread> spare;
    try {
      spare = manager_.MakeThread();
    } catch (const std::exception&) {
      // No thread to be had now (a limit, memory): hand outs make their own
      // and fail as they would without spares; try again after the next one.
    }
    MutexLock lock(manager_.sparesLock_);
    if (spare) {
      manager_.spares_.push_back(std::move(spare));
    } else {
      manager_.makerFailed_ = true;
    }
  }

 private:
  TIdThreadMgrDefault& manager_;
};

TIdThreadMgrDefault::~TIdThreadMgrDefault() {
  std::shared_ptr<TIdThread> maker;
  std::vector<std::shared_ptr<TIdThread>> spares;
  {
    MutexLock lock(sparesLock_);
    stopping_ = true;
    sparesWanted_.NotifyAll();
    maker = std::move(maker_);
    spares.swap(spares_);
  }
  if (maker) maker->TerminateAndWaitFor();
  // `spares`, never started, end here: each runs no step and is joined.
}

std::size_t TIdThreadMgrDefault::SpareThreadCount() const {
  MutexLock lock(sparesLock_);
  return spares_.size();
}

std::shared_ptr<TIdThread> TIdThreadMgrDefault::TakeSpare() {
  MutexLock lock(sparesLock_);
  makerFailed_ = false;
  if (!maker_ && !stopping_) {
    try {
      auto maker = std::make_shared<SpareMaker>(*this);
      maker->Start();
      maker_ = std::move(maker);
    } catch (const std::exception&) {
      // No maker for now: threads are made on the spot.
    }
  }
  std::shared_ptr<TIdThread> spare;
  if (!spares_.empty()) {
    spare = std::move(spares_.back());
    spares_.pop_back();
  }
  if (makerWaiting_) sparesWanted_.NotifyAll();
  return spare;
}

std::shared_ptr<TIdThread> TIdThreadMgrDefault::GetThread() {
  std::shared_ptr<TIdThread> thread = TakeSpare();
  if (!thread) thread = MakeThread();
  List(thread);
  return thread;
}

void TIdThreadMgrDefault::ReleaseThread(TIdThread& thread) {
  std::shared_ptr<TIdThread> listed = Unlist(thread);
  if (thread.IsCurrentThread()) {
    thread.HandOverSelf(listed ? std::move(listed) : thread.shared_from_this());
    return;
  }
  thread.TerminateAndWaitFor();
  // `listed`, the manager's reference, is released on leaving.
}

}  // namespace pellark
