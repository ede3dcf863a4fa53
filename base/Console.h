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
// connection threads do not queue behind one that is in write(2).  The error
// stream is used by the main thread only.
#pragma once

#include <string_view>

#include "base/Mutex.h"
#include "base/TextStream.h"

namespace pellark {

extern Mutex ConsoleLock;

// Both start closed, bound to no name, and open themselves on first write.
TextStream& ConsoleStream() REQUIRES(ConsoleLock);
TextStream& ErrorStream();

// Writes `line` and its LF to the console stream while holding ConsoleLock.
// Raises EInOutError when the write-out fails; the lock is released either way.
// Returns once the write-out this line's writer took on, if any, is made.
void WriteConsoleLine(std::string_view line) EXCLUDES(ConsoleLock);

// The same, for a caller that must not wait while it holds something back
// (a connection's held reply): `beforeWait` runs first whenever writing the
// line may make this thread wait, that is when ConsoleLock is busy or
// when the line goes straight out to a standard output (a pipe or terminal
// that may be full).  A write-out into a named file is not such a wait.
template <typename BeforeWait>
void WriteConsoleLine(std::string_view line, BeforeWait&& beforeWait) EXCLUDES(ConsoleLock) {
  TextStream::WriteOutTurn writeOut;
  {
    MutexLock lock(ConsoleLock, beforeWait);
    TextStream& console = ConsoleStream();
    if (console.WritesOutAtLineEnd()) beforeWait();
    console.WriteText(line, writeOut);
    console.EndLine(writeOut);
  }
  writeOut.Finish();
}

}  // namespace pellark
