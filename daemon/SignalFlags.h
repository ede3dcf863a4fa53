// SignalFlags: the signal flags, the handler that sets them, the signals
// hooked at start, the cycle interval.  The handler runs on whichever thread
// takes SIGHUP or SIGTERM (the main thread, in its waits) and only stores a
// flag (a lock-free one-byte atomic); the main loop reads.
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

// Signals 2 to 14 and 16 to 32, as far as the C library lets them be added.
sigset_t BlockedSignalSet();

// Ignores signal 32, which no mask can keep blocked; true when it took.
bool IgnoreLibrarySignal() noexcept;

// SIGHUP and SIGTERM: the two the main thread takes, in its waits.
sigset_t TakenSignalSet();

// Every signal from 2 to 32 but SIGHUP and SIGTERM blocked for good; those
// two set the flags, and are taken by the calling thread alone, in its waits
// (every thread made later keeps them blocked).  The main thread, before
// any other thread is made.
void HookSignals();

}  // namespace pellark
