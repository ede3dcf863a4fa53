#include "daemon/Watchdog.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/Numbers.h"
#include "daemon/Readiness.h"

namespace pellark {

namespace {
// What the start line says of a time refused: the number as read, never the
// variable's own bytes (which may be anything).
std::string Ignored(const std::string& number, const char* why) {
  return "WATCHDOG_USEC" + (number.empty() ? "" : "=" + number) + " ignored (" + why + ")";
}
}  // namespace

WatchdogPing::WatchdogPing() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return;
  // Meant for another process (one the manager started before this one).
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && *pid != '\0') {
    unsigned long long named = 0;
    if (!ParseUnsigned(pid, INT_MAX, named)) {
      description_ = Ignored("", "WATCHDOG_PID is not a process ID");
      return;
    }
    if (named != static_cast<unsigned long long>(::getpid())) return;
  }
  unsigned long long timeout = 0;
  if (!ParseUnsigned(usec, ULLONG_MAX, timeout)) {
    description_ = Ignored("", "not a number of microseconds");
    return;
  }
  if (timeout < static_cast<unsigned long long>(kShortest.count()) ||
      timeout > static_cast<unsigned long long>(kLongest.count())) {
    description_ = Ignored(std::to_string(timeout), "a watchdog takes 100 ms to 10 years");
    return;
  }
  timeout_ = std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(timeout));
  interval_ = timeout_ / 4;
  description_ =
      "a watchdog of " + FormatFixed(std::chrono::duration<double>(timeout_).count(), 1) + " s";
}

std::chrono::nanoseconds WatchdogPing::Step(std::chrono::nanoseconds left) const noexcept {
  // Compared in microseconds, the interval's own unit: only a value shorter
  // than `left` is ever made nanoseconds, so nothing can overflow.
  if (!Enabled() || interval_ >= std::chrono::ceil<std::chrono::microseconds>(left)) return left;
  return interval_;
}

void WatchdogPing::Ping() const noexcept {
  if (Enabled()) NotifyService("WATCHDOG=1");
}

}  // namespace pellark
