// The service manager's watchdog: with WATCHDOG_USEC set (and WATCHDOG_PID,
// when set, naming this process), the manager ends and restarts a daemon
// that has not sent WATCHDOG=1 within that time.  The main loop pings it at
// each heartbeat and, through its pause, at every Interval(): a main thread
// that hangs (in a write nobody takes, say) stops the pings.
//
// Main thread only.  Without the variables it is off and costs nothing.
#pragma once

#include <chrono>

namespace pellark {

class WatchdogPing {
 public:
  // Read from the environment (WATCHDOG_USEC, WATCHDOG_PID).
  WatchdogPing();

  bool Enabled() const noexcept { return interval_.count() > 0; }
  // How often to ping: a quarter of the manager's time-out, so a ping is
  // never more than half of it late even when a wake-up is.
  std::chrono::microseconds Interval() const noexcept { return interval_; }
  // The manager's time-out (WATCHDOG_USEC); 0 when off.
  std::chrono::microseconds Timeout() const noexcept { return timeout_; }
  // Sends WATCHDOG=1 when enabled.  Never fails and never waits.
  void Ping() const noexcept;

 private:
  std::chrono::microseconds interval_{0};
  std::chrono::microseconds timeout_{0};
};

}  // namespace pellark
