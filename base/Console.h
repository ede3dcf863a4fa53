// The process-wide console and error streams and ConsoleLock.
//
// The console stream is standard output until the detached daemon rebinds it
// to "/dev/null".  It is written by the main thread (heartbeat lines) and by
// connection threads (command messages); each whole line is written under
// ConsoleLock, so lines never mix and the buffer is never filled by two
// threads at once.  When the console is a named file (/dev/null, once
// detached), the write-out of a full buffer is made just after the lock is
// let go, in the order the buffers filled (TextStream::WriteOutTurn): the
// lock is held for the copy of a line, not across a system call, so many
// connection threads do not queue behind one that is in write(2); and a
// connection thread that finds the lock taken leaves its line to the lock's
// holder (WaitingConsoleLine).  The error stream is used by the main thread
// only.
#pragma once

#include <atomic>
#include <exception>
#include <string_view>

#include "base/Mutex.h"
#include "base/TextStream.h"

namespace pellark {

extern Mutex ConsoleLock;

// Both start closed, bound to no name, and open themselves on first write.
TextStream& ConsoleStream() REQUIRES(ConsoleLock);
TextStream& ErrorStream();

// Writes `line` and its LF to the console stream while holding ConsoleLock
// (the main thread's heartbeat line).  Raises EInOutError when the write-out
// fails; the lock is released either way.  Returns once the write-out this
// line's writer took on, if any, is made.
void WriteConsoleLine(std::string_view line) EXCLUDES(ConsoleLock);

// A line that waits for ConsoleLock.  A connection thread that finds the
// lock taken leaves its line in a list, and the holder of the lock writes
// every waiting line (in the order they came) before it lets go: under many
// writers the stream's buffer stays in one core's cache instead of moving
// with every line, and most writers never take the lock.  Each line is still
// written whole while ConsoleLock is held, and its failure goes back to the
// thread that asked for it.
class WaitingConsoleLine {
 public:
  explicit WaitingConsoleLine(std::string_view line) noexcept : line_(line) {}
  WaitingConsoleLine(const WaitingConsoleLine&) = delete;
  WaitingConsoleLine& operator=(const WaitingConsoleLine&) = delete;

  // Puts the line in the list.  It must stay alive until Written().
  void Enqueue() noexcept;
  bool Written() const noexcept { return outcome_.load(std::memory_order_acquire) != kWaiting; }
  // Once written: raises what writing the line raised (an EInOutError), if
  // anything.
  void RaiseFailure() const {
    if (outcome_.load(std::memory_order_acquire) == kFailed) std::rethrow_exception(failure_);
  }

  // Spins while another thread may write the line; true, holding
  // ConsoleLock, when this thread must write (it ran `beforeWait` first if
  // it had to wait for the lock), false once the line is written.
  template <typename BeforeWait>
  bool LockUnlessWritten(BeforeWait& beforeWait) TRY_ACQUIRE(true, ConsoleLock)
      NO_THREAD_SAFETY_ANALYSIS {
    for (int spin = 0; spin < kSpins; ++spin) {
      if (Written()) return false;
      if (spin % 4 == 0 && ConsoleLock.try_lock()) return true;
      Mutex::CpuRelax();
    }
    if (Written()) return false;
    beforeWait();
    ConsoleLock.lock();
    return true;
  }

  // Writes every line waiting now, and those that come meanwhile.
  static void WriteAllWaiting(TextStream::WriteOutTurn& turn) REQUIRES(ConsoleLock);

 private:
  enum Outcome { kWaiting, kWritten, kFailed };
  static constexpr int kSpins = 64;  // a few microseconds
  std::string_view line_;
  WaitingConsoleLine* next_ = nullptr;
  std::exception_ptr failure_;  // set by the writer before the outcome
  std::atomic<Outcome> outcome_{kWaiting};
};

// The same as WriteConsoleLine(line), for a connection thread, which must
// not wait while it holds something back (its held reply): `beforeWait` runs
// first whenever writing the line may make this thread wait, that is when
// ConsoleLock stays busy through a brief spin or when lines go straight out
// to a standard output (a pipe or terminal that may be full).  A write-out
// into a named file is not such a wait.
template <typename BeforeWait>
void WriteConsoleLine(std::string_view line, BeforeWait&& beforeWait) EXCLUDES(ConsoleLock) {
  TextStream::WriteOutTurn writeOut;
  WaitingConsoleLine waiting(line);
  waiting.Enqueue();
  if (waiting.LockUnlessWritten(beforeWait)) {
    MutexLock lock(ConsoleLock, std::adopt_lock);
    if (ConsoleStream().WritesOutAtLineEnd()) beforeWait();
    WaitingConsoleLine::WriteAllWaiting(writeOut);  // ours among them, unless written already
  }
  writeOut.Finish();
  waiting.RaiseFailure();
}

}  // namespace pellark
