#include "net/TIdThread.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "net/IdExceptions.h"

namespace pellark {

namespace {

// Whether this thread blocks SIGHUP and SIGTERM already (every thread made
// here does, from its first instruction on).
thread_local bool tHangupAndTerminateBlocked = false;

// What ends a thread when its step raised something that is no exception
// class; made without allocating.
class UnknownException : public std::exception {
 public:
  const char* what() const noexcept override { return "unknown exception"; }
};

// Enough for the deepest path (a handler raising through the steps, with
// room to spare), small enough that thousands of connections fit even in a
// 32-bit address space.  The sanitizers' frames are larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 1024 * 1024;
#else
constexpr std::size_t kStackSize = 256 * 1024;
#endif

// What precedes a thread object made by operator new: where it lives.
struct alignas(16) RoomHeader {
  ThreadStack stack;    // none: the object is on the heap
  bool buried = false;  // ended on its own: the pool frees the stack once joined
};

static_assert(sizeof(RoomHeader) <= TIdThread::kRoomHeaderSize);  // 16 bytes in a 32-bit build

RoomHeader& HeaderOf(void* object) noexcept {
  return *(static_cast<RoomHeader*>(object) - 1);
}

// The object operator new has just placed in a stack's room, for its
// constructor to take the stack with it.
thread_local void* tPlacedObject = nullptr;
}  // namespace

void* TIdThread::operator new(std::size_t size) {
  const HangupAndTerminateBlocked blocked;  // for the reaper the pool may start
  ThreadStack stack;
  if (sizeof(RoomHeader) + size <= ThreadStack::kObjectRoom) {
    stack = ThreadStackPool::Instance().Take(StackSize());
  }
  // Without a stack (no memory to map) the object goes to the heap, and its
  // constructor meets the same shortage.
  void* block =
      stack.mapping != nullptr ? stack.ObjectRoom() : ::operator new(sizeof(RoomHeader) + size);
  void* object = ::new (block) RoomHeader{stack, false} + 1;
  tPlacedObject = stack.mapping != nullptr ? object : nullptr;
  return object;
}

void TIdThread::operator delete(void* object) noexcept {
  const RoomHeader header = HeaderOf(object);
  if (header.stack.mapping == nullptr) {
    ::operator delete(&HeaderOf(object));
  } else if (!header.buried) {
    // Joined already, or never created: the object was the last user.
    ThreadStackPool::Instance().Give(header.stack);
  }
}

// Only the main thread takes SIGHUP and SIGTERM: its pause is what they
// must cut short.  The caller's own mask comes back at the end.
HangupAndTerminateBlocked::HangupAndTerminateBlocked() noexcept {
  if (tHangupAndTerminateBlocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  restore_ = ::pthread_sigmask(SIG_BLOCK, &set, &previous_) == 0;
}

HangupAndTerminateBlocked::~HangupAndTerminateBlocked() {
  if (restore_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

std::size_t TIdThread::StackSize() noexcept {
  return kStackSize;
}

TIdThread::TIdThread() {
  const HangupAndTerminateBlocked blocked;  // for the reaper the pool may start, too
  if (tPlacedObject == static_cast<void*>(this)) {
    stack_ = HeaderOf(this).stack;
    inRoom_ = true;
  } else {
    stack_ = ThreadStackPool::Instance().Take(StackSize());
  }
  tPlacedObject = nullptr;
  int error = stack_.mapping == nullptr ? ENOMEM : 0;
  if (error == 0) {
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstack(&attributes, stack_.Base(), stack_.Size());
    error = ::pthread_create(&handle_, &attributes, &TIdThread::Entry, this);
    ::pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    if (!inRoom_) ThreadStackPool::Instance().Give(stack_);
    MutexLock lock(joinLock_);
    joined_ = true;  // nothing to reap
    throw EThread(error);
  }
}

TIdThread::~TIdThread() {
  if (IsCurrentThread()) {
    // The last reference went away on the thread itself (free-on-end): the
    // POSIX thread exits right after this.  The pool joins it later and only
    // then lets its stack serve another thread.
    MutexLock lock(joinLock_);
    if (!joined_) {
      // The object's own room goes with the stack, after the join.
      if (inRoom_) HeaderOf(this).buried = true;
      ThreadStackPool::Instance().Bury(handle_, stack_);
    }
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
  tHangupAndTerminateBlocked = true;  // inherited from the creator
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
  // A stack that holds the object goes back with the object (operator delete).
  if (!inRoom_) ThreadStackPool::Instance().Give(stack_);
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

// Whoever holds a thread's shared_ptr owns it.  A free-on-end thread holds
// its own last reference and drops it on its own thread as its very last
// action (Execute), so its object is never freed under it; a thread that is
// not free-on-end is ended by its owner with TerminateAndWaitFor first.
void TIdThread::HandOverSelf(std::shared_ptr<TIdThread> self) {
  {
    MutexLock lock(lifeLock_);
    if (!finished_.load(std::memory_order_acquire)) {
      self_ = std::move(self);
      return;
    }
  }
  // Ended already: `self` is dropped here, on the caller's thread.
}

bool TIdThread::IsCurrentThread() const noexcept {
  return ::pthread_equal(::pthread_self(), handle_) != 0;
}

std::string TIdThread::TerminatingMessage() const {
  MutexLock lock(lifeLock_);
  return terminatingMessage_;
}

void TIdThread::Terminate(const std::exception& error) noexcept {
  {
    // Copied into room of its own: the end of a thread never allocates.
    MutexLock lock(lifeLock_);
    const char* what = error.what();
    const std::size_t length = ::strnlen(what, sizeof terminatingMessage_ - 1);
    std::memcpy(terminatingMessage_, what, length);
    terminatingMessage_[length] = '\0';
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
  // One pass of the steps: a stop request makes the thread terminated as
  // well as stopped, so the loop "while not terminated" never begins again.
  // A never-started thread being released is terminated already and runs
  // none.  An exception leaving a step ends the pass after the end step:
  // its message is kept, the exception event is called if set, and nothing
  // is written anywhere.
  if (!Terminated()) {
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
      Terminate(UnknownException());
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
