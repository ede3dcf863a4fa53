// Detach: the serving process leaves its shell with one fork.  The shell's
// process ends there, with the status of the start-up's report
// (daemon/Readiness.h); the detached one keeps what it was handed and
// points its console and error streams at /dev/null.  Main thread, while it
// is the only thread.
#pragma once

#include <cstddef>

#include "daemon/Readiness.h"

namespace pellark {

// Forks; returns in the detached process, or in the one process when the
// fork fails (it then serves in the foreground, with no pause).  Keeps the
// `handedCount` sockets a service manager handed over.  Raises EInOutError
// when /dev/null cannot be opened.
void Detach(StartupReport& startupReport, const char* program, std::size_t handedCount);

}  // namespace pellark
