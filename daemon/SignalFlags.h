// The signal flags, the handler that sets them, and the cycle interval.
//
// SignalHandler may run on any thread that takes SIGHUP or SIGTERM; it only
// stores one byte.  The main loop reads the flags once or twice per cycle.
// Both flags are one-byte lock-free atomics, so a store made by the handler
// on another thread is seen by the main loop at its next test.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

namespace pellark {

static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

// 1 at start and after each SIGHUP; the main loop stores 0 after CreateLog.
extern std::atomic<std::uint8_t> RecreateLogFlag;
// 1 after the first SIGTERM; never cleared.
extern std::atomic<std::uint8_t> TerminateFlag;

// Seconds of the pause that ends each cycle: 10, or 0 when the process could
// not detach.  Main thread only.
extern unsigned int CycleInterval;

// SIGHUP: RecreateLogFlag = 1.  SIGTERM: TerminateFlag = 1.  Nothing else.
extern "C" void SignalHandler(int signal);

// Signals 2 to 14 and 16 to 32: every signal from 1 to 32 but SIGHUP and
// SIGTERM.  (The C library refuses to add the ones it keeps for itself.)
sigset_t BlockedSignalSet();

// Signal 32, which the C library keeps for itself (thread cancellation) and
// takes out of every mask it sets, so no thread can keep it blocked: its
// default action would end the process.  Set to be ignored, through the
// kernel (the library's own call refuses the number); the daemon never
// cancels a thread, and a library that did would install its own handler.
// true when it took.
bool IgnoreLibrarySignal() noexcept;

}  // namespace pellark
