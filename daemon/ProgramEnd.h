// ProgramEnd: how the process ends.  Every end leaves through _exit once
// the console and error streams are written out (the console under
// ConsoleLock, so no connection thread is inside a line): exit() would run
// static destructors under server threads that may still run.  An error on
// the main thread is reported at once, the server left as it is.  Main
// thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/FileClaims.h"
#include "daemon/Journal.h"
#include "daemon/Options.h"

namespace pellark {

// The program end, with `status`.  `pidFile` (the serving process's,
// --pid-file) is removed first.
[[noreturn]] void ProgramEnd(int status, PidFile* pidFile = nullptr);

// What an error on the main thread concerns, for its report.
struct FatalError {
  std::string_view className;
  std::uint32_t place = 0;
  std::string_view message;
  std::string_view subject;  // Exception::Subject
  int systemError = 0;
};

// The end after an error on the main thread: its report, at once, status 1.
// With options given, a line after the report names what failed.
[[noreturn]] void EndWithError(const FatalError& error, const DaemonOptions& options,
                               const char* program, PidFile& pidFile, const JournalLines& journal);

}  // namespace pellark
