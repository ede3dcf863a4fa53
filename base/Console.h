// The process-wide console and error streams, and ConsoleLock.  Console
// lines come from the main thread (heartbeats) and connection threads
// (command messages); each is written whole, in the order its thread wrote
// it, under ConsoleLock, which is never held across a wait for a reader.
// The error stream is the main thread's alone.
#pragma once

#include <string_view>

#include "base/Mutex.h"
#include "base/TextStream.h"

namespace pellark {

extern Mutex ConsoleLock;

// Both start closed, bound to no name, and open themselves on first write.
TextStream& ConsoleStream() REQUIRES(ConsoleLock);
TextStream& ErrorStream();

// A thread's own wait for room in the console, where it has one (a
// connection's thread: base/Wait.h's otherwise).
class RoomWait {
 public:
  // Waits until `descriptor` takes a write: 0, or the errno that ended the
  // wait.
  virtual int WaitForRoom(int descriptor) noexcept = 0;

 protected:
  ~RoomWait() = default;
};

// Writes `line` and its LF to the console stream, waiting for room as long
// as it takes (through `wait`, when given).  A wait that ends otherwise (a
// signal for the thread that takes signals: EINTR) fails a line of which
// nothing is out with its errno; the rest of a begun one is lost, unless a
// later line takes it.  Raises EInOutError.
void WriteConsoleLine(std::string_view line, RoomWait* wait = nullptr) EXCLUDES(ConsoleLock);

}  // namespace pellark
