// PeerDepartures: the server component's one wait for "the peers are
// gone".  Signalled as each peer leaves (once its connection is released),
// it serves the stop, the drain and the descriptor room alike, each waiting
// for a test of its own (an empty peer list, no connection left, the room
// back) up to a deadline, woken only when something has left.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/Mutex.h"

namespace pellark {

class PeerDepartures {
 public:
  using Clock = std::chrono::steady_clock;

  PeerDepartures() = default;
  PeerDepartures(const PeerDepartures&) = delete;
  PeerDepartures& operator=(const PeerDepartures&) = delete;

  // A peer (or a connection without one) has left.  Any thread; takes no
  // lock but this one's, so it may follow any other.
  void Signal() EXCLUDES(lock_) {
    {
      MutexLock lock(lock_);
      ++departures_;
    }
    left_.NotifyAll();
  }

  // Waits until `done()` holds or `deadline` passes; whether it holds.
  // `done` takes whatever locks it reads under, never this one's: it is
  // tested with this lock free, and a departure between its test and the
  // wait is not missed (the count taken before the test has moved).
  template <class Done>
  bool WaitUntil(Done done, Clock::time_point deadline) EXCLUDES(lock_) {
    for (;;) {
      const std::uint64_t seen = Departures();
      if (done()) return true;
      if (!WaitPast(seen, deadline)) return done();
    }
  }

 private:
  std::uint64_t Departures() EXCLUDES(lock_) {
    MutexLock lock(lock_);
    return departures_;
  }
  // Waits until a departure after the `seen`th; false at the deadline.
  bool WaitPast(std::uint64_t seen, Clock::time_point deadline) EXCLUDES(lock_) {
    MutexLock lock(lock_);
    while (departures_ == seen) {
      if (!left_.WaitUntil(lock_, deadline)) return false;
    }
    return true;
  }

  Mutex lock_;
  CondVar left_;
  std::uint64_t departures_ GUARDED_BY(lock_) = 0;
};

}  // namespace pellark
