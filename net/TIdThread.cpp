#include "net/TIdThread.h"

#include <exception>
#include <stdexcept>

#include "net/IdExceptions.h"

namespace pellark {

namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers grow frames and keep shadow state on the stack.
constexpr std::size_t kStack = 4 * TIdThread::kStackSize;
#else
constexpr std::size_t kStack = TIdThread::kStackSize;
#endif

// The attribute object of every thread the server makes.
class ThreadAttributes {
 public:
  ThreadAttributes() {
    ::pthread_attr_init(&attr_);
    ::pthread_attr_setstacksize(&attr_, kStack);
  }
  ~ThreadAttributes() { ::pthread_attr_destroy(&attr_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  const pthread_attr_t* Get() const { return &attr_; }

 private:
  pthread_attr_t attr_;
};
}  // namespace

TIdThread::TIdThread() {
  const ThreadAttributes attributes;
  const int error = ::pthread_create(&handle_, attributes.Get(), &TIdThread::Entry, this);
  if (error != 0) {
    MutexLock lock(joinLock_);
    joined_ = true;  // nothing to reap
    throw EThread(error);
  }
}

TIdThread::~TIdThread() {
  if (IsCurrentThread()) {
    // The last reference went away on the thread itself (free-on-end): the
    // POSIX thread exits right after this, nobody will join it.
    MutexLock lock(joinLock_);
    if (!joined_) ::pthread_detach(handle_);
    joined_ = true;
    return;
  }
  {
    MutexLock lock(lifeLock_);
    if (!startRequested_) {
      // Never started: let it run an empty loop and end.
      terminated_.store(true, std::memory_order_release);
      startRequested_ = true;
      startSignal_.NotifyAll();
    }
  }
  Join();
}

void* TIdThread::Entry(void* thread) {
  static_cast<TIdThread*>(thread)->Execute();
  return nullptr;
}

void TIdThread::Start() {
  if (!Stopped()) return;
  stopped_.store(false, std::memory_order_release);
  suspended_.store(false, std::memory_order_release);
  MutexLock lock(lifeLock_);
  startRequested_ = true;
  startSignal_.NotifyAll();
}

void TIdThread::Stop() {
  if (Stopped()) return;
  terminated_.store(true, std::memory_order_release);
  stopped_.store(true, std::memory_order_release);
}

void TIdThread::Join() {
  MutexLock lock(joinLock_);
  if (joined_) return;
  ::pthread_join(handle_, nullptr);
  joined_ = true;
}

void TIdThread::TerminateAndWaitFor() {
  terminated_.store(true, std::memory_order_release);
  stopped_.store(true, std::memory_order_release);
  {
    MutexLock lock(lifeLock_);
    if (!startRequested_) {
      startRequested_ = true;
      startSignal_.NotifyAll();
    }
  }
  Join();
}

void TIdThread::HandOverSelf(std::shared_ptr<TIdThread> self) {
  {
    MutexLock lock(lifeLock_);
    freeOnEnd_ = true;
    if (!finished_.load(std::memory_order_acquire)) {
      self_ = std::move(self);
      return;
    }
  }
  // Ended already: `self` is dropped here, on the caller's thread.
}

bool TIdThread::FreeOnEnd() const {
  MutexLock lock(lifeLock_);
  return freeOnEnd_;
}

bool TIdThread::IsCurrentThread() const noexcept {
  return ::pthread_equal(::pthread_self(), handle_) != 0;
}

std::string TIdThread::TerminatingMessage() const {
  MutexLock lock(lifeLock_);
  return terminatingMessage_;
}

void TIdThread::Terminate(const std::exception& error) {
  {
    MutexLock lock(lifeLock_);
    terminatingMessage_ = error.what();
  }
  if (OnException) {
    try {
      OnException(*this, error);
    } catch (...) {
      // The event may not end the process either.
    }
  }
  terminated_.store(true, std::memory_order_release);
}

void TIdThread::Execute() {
  {
    MutexLock lock(lifeLock_);
    while (!startRequested_) startSignal_.Wait(lifeLock_);
  }
  while (!Terminated()) {
    try {
      std::exception_ptr stepError;
      try {
        BeforeRun();
        while (!Stopped() && !Terminated()) Run();
      } catch (...) {
        stepError = std::current_exception();
      }
      AfterRun();
      if (stepError) std::rethrow_exception(stepError);
    } catch (const std::exception& error) {
      Terminate(error);
    } catch (...) {
      Terminate(std::runtime_error("unknown exception"));
    }
  }
  std::shared_ptr<TIdThread> self;
  {
    MutexLock lock(lifeLock_);
    finished_.store(true, std::memory_order_release);
    self = std::move(self_);
  }
  // `self` may hold the last reference: nothing touches this object after it
  // goes out of scope here.
}

}  // namespace pellark
