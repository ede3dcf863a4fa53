#include "daemon/Watchdog.h"

#include <unistd.h>

#include <cstdlib>

#include "base/Numbers.h"
#include "daemon/Readiness.h"

namespace pellark {

WatchdogPing::WatchdogPing() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  unsigned long long timeout = 0;
  if (usec == nullptr || !ParseUnsigned(usec, 1ULL << 62, timeout) || timeout == 0) return;
  // Meant for another process (one the manager started before this one).
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && *pid != '\0') {
    unsigned long long named = 0;
    if (!ParseUnsigned(pid, 1ULL << 31, named) ||
        named != static_cast<unsigned long long>(::getpid())) {
      return;
    }
  }
  timeout_ = std::chrono::microseconds(timeout);
  interval_ = std::chrono::microseconds(timeout / 4 > 0 ? timeout / 4 : 1);
}

void WatchdogPing::Ping() const noexcept {
  if (Enabled()) NotifyService("WATCHDOG=1");
}

}  // namespace pellark
