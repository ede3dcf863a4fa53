// The service manager's watchdog: with WATCHDOG_USEC set (and WATCHDOG_PID,
// when set, naming this process), the manager ends and restarts a daemon
// that has not sent WATCHDOG=1 within that time.  The main loop pings it at
// each heartbeat and, through its pause, at every Interval(): a main thread
// that hangs (in a write nobody takes, say) stops the pings.
//
// The time is taken from 100 ms to 10 years.  A shorter one would have the
// main loop wake thousands of times a second to ping (and the manager end
// a daemon that a disk's stall held for a moment); a longer one never fires
// within a machine's life.  Either is ignored, and the journal's start line
// says so (Description()), as it does for a variable that is no number.
//
// Main thread only.  Without the variables it is off and costs nothing.
#pragma once

#include <chrono>
#include <string>

namespace pellark {

class WatchdogPing {
 public:
  static constexpr std::chrono::microseconds kShortest{100'000};
  static constexpr std::chrono::microseconds kLongest{std::chrono::hours(24 * 365 * 10)};

  // Read from the environment (WATCHDOG_USEC, WATCHDOG_PID).
  WatchdogPing();

  bool Enabled() const noexcept { return interval_.count() > 0; }
  // How often to ping: a quarter of the manager's time-out, so a ping is
  // never more than half of it late even when a wake-up is.
  std::chrono::microseconds Interval() const noexcept { return interval_; }
  // The manager's time-out (WATCHDOG_USEC); 0 when off.
  std::chrono::microseconds Timeout() const noexcept { return timeout_; }
  // For the start line: "a watchdog of 10.0 s", what was ignored and why
  // ("WATCHDOG_USEC=1 ignored (...)"), or "" when the manager asked for none.
  const std::string& Description() const noexcept { return description_; }
  // How long a pause with `left` to go may wait before the next ping:
  // `left`, or the interval when that is shorter.
  std::chrono::nanoseconds Step(std::chrono::nanoseconds left) const noexcept;
  // Sends WATCHDOG=1 when enabled.  Never fails and never waits.
  void Ping() const noexcept;

 private:
  std::chrono::microseconds interval_{0};
  std::chrono::microseconds timeout_{0};
  std::string description_;
};

}  // namespace pellark
