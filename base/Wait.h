// Wait: the one way the daemon's threads wait for a descriptor or a time.
// The thread that takes the signals (the main thread) keeps them blocked and
// unblocks them only inside its waits, atomically (ppoll): a signal that
// comes between a test of its flags and the wait ends the wait, never lost.
// Other threads' waits are plain.
#pragma once

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <chrono>

namespace pellark {

// From here the calling thread's waits take `signals`, which it keeps blocked
// outside them.
void TakeSignalsInWaits(const sigset_t& signals) noexcept;

// Whether the calling thread takes the signals in its waits.
bool TakesSignals() noexcept;

// Runs the handlers of the taken signals that are pending now (the calling
// thread's, when it takes signals; nothing otherwise).
void TakePendingSignals() noexcept;

// From here the calling thread's waits end at once with EINTR: it is ending
// on a signal already taken.
void EndWaits() noexcept;

// poll(2) on `count` descriptors (none: a pause) for at most `timeout`
// (nullptr: no limit): > 0 ready, 0 timed out, -1 with errno (EINTR: a
// signal came, or the waits have ended).
int Wait(pollfd* descriptors, nfds_t count, const timespec* timeout) noexcept;

// The milliseconds poll(2) waits for `timeout` where the calling thread
// does not take signals: a whole number, rounded up (never shorter than
// asked), at most INT_MAX, poll's longest (a longer wait ends then, as a
// time-out); 0 for a time before now's (negative), -1 for none (nullptr).
int PollMilliseconds(const timespec* timeout) noexcept;

// Waits until `descriptor` takes a write (or reports an error or a hang-up,
// which the write then tells), until `by` at the latest (nullptr: no
// limit): 0, or the errno that ended the wait (EAGAIN: `by` came).
int WaitForRoom(int descriptor, const std::chrono::steady_clock::time_point* by = nullptr) noexcept;

}  // namespace pellark
