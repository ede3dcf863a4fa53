// The process-wide console and error streams and ConsoleLock.
//
// The console stream is standard output until the detached daemon rebinds it
// to "/dev/null".  It is written by the main thread (heartbeat lines) and by
// connection threads (command messages); each whole line is written under
// ConsoleLock, so lines never mix and the buffer is never filled by two
// threads at once.  The error stream is used by the main thread only.
//
// Many connection threads write lines at once.  A connection thread that
// finds ConsoleLock taken leaves its line in a list, and the lock's holder
// writes every waiting line before it lets go (ConsoleLine): the stream's
// buffer stays in one core's cache, most writers never take the lock, and on
// a standard output the lines waiting together leave in one system call.
// When the console is buffered (a named file: /dev/null once detached; or a
// standard output on the null device), the write-out of a full buffer is
// made just after the lock is let go, in the order the buffers filled
// (TextStream::WriteOutTurn): the lock is held for copies of lines, not
// across a system call.
// Each line is still written whole under ConsoleLock, before its writer goes
// on, and a line's failure is raised on the thread it belongs to.
#pragma once

#include <atomic>
#include <string_view>

#include "base/Mutex.h"
#include "base/TextStream.h"

namespace pellark {

extern Mutex ConsoleLock;

// Both start closed, bound to no name, and open themselves on first write.
TextStream& ConsoleStream() REQUIRES(ConsoleLock);
TextStream& ErrorStream();

// Writes `line` and its LF to the console stream while holding ConsoleLock
// (the main thread's heartbeat line).  Written by the calling thread itself,
// never left to another: a signal must interrupt the main thread's own
// blocked write (a full pipe in the foreground).  Raises EInOutError.
void WriteConsoleLine(std::string_view line) EXCLUDES(ConsoleLock);

// One line of a connection thread.  A thread that holds something back while
// it writes (a reply it let the kernel keep for the next one) asks first
// whether the line can be written without waiting, and lets go of what it
// holds when not:
//
//   ConsoleLine line("Test command received");
//   if (!line.TryWrite()) connection.Push();
//   line.Write();
//
// TryWrite declines when ConsoleLock stays taken through a brief spin (its
// holder may be stuck on a full pipe), and when the sink may wait (a pipe, a
// terminal, a socket: TextStream::MayWait) and has no room now.  Into
// /dev/null or a regular file, with the lock free, it never declines and
// costs no system call.
class ConsoleLine {
 public:
  explicit ConsoleLine(std::string_view line) noexcept : line_(line) {}
  // A line still waiting is written first.
  ~ConsoleLine();
  ConsoleLine(const ConsoleLine&) = delete;
  ConsoleLine& operator=(const ConsoleLine&) = delete;

  // Writes the line, or leaves it waiting for the holder, unless that could
  // make this thread wait; true once it is written (a failure is raised by
  // Write), false when writing it may wait.
  bool TryWrite() EXCLUDES(ConsoleLock);
  // Writes the line (unless TryWrite did), waiting as long as it takes.
  // Raises EInOutError when its write-out failed.
  void Write() EXCLUDES(ConsoleLock);

  // The lock holder's part: writes every line waiting now, and those that
  // come meanwhile (a few rounds).
  // A write-out of a full buffer is handed to `turn`, which the caller
  // finishes after letting go of the lock.  Never raises: each failure goes
  // to its line.
  static void WriteAllWaiting(TextStream::WriteOutTurn& turn) noexcept REQUIRES(ConsoleLock);

 private:
  static constexpr int kWaiting = -1;  // else 0, or the errno of a failure
  static constexpr int kSpins = 64;    // a few microseconds

  void Enqueue() noexcept;
  bool Written() const noexcept { return outcome_.load(std::memory_order_acquire) != kWaiting; }
  // Spins while the holder may write the line; true holding ConsoleLock when
  // this thread got it, false once the line is written.
  bool LockUnlessWritten(bool wait) TRY_ACQUIRE(true, ConsoleLock);
  static void Finish(ConsoleLine* line, int outcome) noexcept;
  // A round of waiting lines, oldest first, to a standard output.
  static void WriteTogether(ConsoleLine* oldest) noexcept REQUIRES(ConsoleLock);
  void FinishWriteOut() EXCLUDES(ConsoleLock);

  std::string_view line_;
  bool enqueued_ = false;  // the writer's own
  ConsoleLine* next_ = nullptr;
  std::atomic<int> outcome_{kWaiting};
  TextStream::WriteOutTurn writeOut_;  // what this line's writer writes out after the lock
};

}  // namespace pellark
