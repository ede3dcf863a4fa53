#include "net/TIdThreadMgr.h"

#include <vector>

namespace pellark {

TIdThreadMgr::~TIdThreadMgr() {
  std::unordered_map<TIdThread*, std::shared_ptr<TIdThread>> listed;
  {
    MutexLock lock(activeThreadsLock_);
    listed.swap(activeThreads_);
  }
  for (auto& [raw, thread] : listed) raw->HandOverSelf(std::move(thread));
}

std::size_t TIdThreadMgr::ActiveThreadCount() const {
  MutexLock lock(activeThreadsLock_);
  return activeThreads_.size();
}

std::shared_ptr<TIdThread> TIdThreadMgrDefault::GetThread() {
  std::shared_ptr<TIdThread> thread = MakeThread();
  MutexLock lock(activeThreadsLock_);
  activeThreads_.emplace(thread.get(), thread);
  return thread;
}

void TIdThreadMgrDefault::ReleaseThread(TIdThread& thread) {
  std::shared_ptr<TIdThread> listed;
  {
    MutexLock lock(activeThreadsLock_);
    auto it = activeThreads_.find(&thread);
    if (it != activeThreads_.end()) {
      listed = std::move(it->second);
      activeThreads_.erase(it);
    }
  }
  if (thread.IsCurrentThread()) {
    thread.HandOverSelf(listed ? std::move(listed) : thread.shared_from_this());
    return;
  }
  thread.TerminateAndWaitFor();
  // `listed`, the manager's reference, is released on leaving.
}

}  // namespace pellark
