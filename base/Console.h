// The process-wide console and error streams and ConsoleLock.
//
// The console stream is standard output until the detached daemon rebinds it
// to "/dev/null".  It is written by the main thread (heartbeat lines) and by
// connection threads (command messages); each whole line is written under
// ConsoleLock, so lines never mix and the buffer is never filled by two
// threads at once.  The error stream is used by the main thread only.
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
void WriteConsoleLine(std::string_view line) EXCLUDES(ConsoleLock);

}  // namespace pellark
