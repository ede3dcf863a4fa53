// The process-wide console and error streams, and ConsoleLock.  Console
// lines come from the main thread (heartbeats) and connection threads
// (command messages); each is written whole, in the order its thread wrote
// it, under ConsoleLock, which the main thread waits for only as long as no
// signal comes.  The error stream is the main thread's alone.
#pragma once

#include <chrono>
#include <string_view>

#include "base/Mutex.h"
#include "base/TextStream.h"

namespace pellark {

extern Mutex ConsoleLock;

// Both start closed, bound to no name, and open themselves on first write.
TextStream& ConsoleStream() REQUIRES(ConsoleLock);
TextStream& ErrorStream();

// Writes `lines` (whole lines, each with its LF) to descriptor 2 itself, the
// standard error the process was started with (also once the error stream
// leads to /dev/null), the console's way: never waiting in the write, and
// with no room waiting for it at most `patience` (zero: not at all) in waits
// that a signal ends (base/Wait.h).  What cannot go by then is lost, whole
// lines at a time; the rest of a line cut part-way goes first with the next.
// 0, or the errno that stopped it (EAGAIN: no room in time).  One thread at
// a time (the main thread's).
int WriteStandardError(std::string_view lines, std::chrono::milliseconds patience) noexcept;

// A thread's own part in the console's waits, where it has one (a
// connection's thread).
class RoomWait {
 public:
  // Lets go of what the thread holds back (a reply) before it waits.
  virtual void LetGo() noexcept = 0;
  // Waits until `descriptor` takes a write, having let go: 0, or the errno
  // that ended the wait (base/Wait.h's wait where a thread has none).
  virtual int WaitForRoom(int descriptor) noexcept = 0;

 protected:
  ~RoomWait() = default;
};

// Writes `line` and its LF to the console stream, waiting for room (or for
// the lock's holder, who waits for it) as long as it takes.  The thread that
// takes signals waits so only until a signal comes: its line, nothing of
// which is out, fails with EINTR.  Raises EInOutError.
void WriteConsoleLine(std::string_view line, RoomWait* wait = nullptr) EXCLUDES(ConsoleLock);

// Closes the console stream, writing out what it holds (errors dropped);
// the thread that takes signals gives up where a signal ends its wait, or
// at once once its waits have ended (base/Wait.h).
void CloseConsoleStream() noexcept EXCLUDES(ConsoleLock);

}  // namespace pellark
