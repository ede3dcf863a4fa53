#include "daemon/SignalFlags.h"

namespace pellark {

std::atomic<std::uint8_t> RecreateLogFlag{1};
std::atomic<std::uint8_t> TerminateFlag{0};
unsigned int CycleInterval = 10;

extern "C" void SignalHandler(int signal) {
  if (signal == SIGHUP) {
    RecreateLogFlag.store(1);
  } else if (signal == SIGTERM) {
    TerminateFlag.store(1);
  }
}

sigset_t BlockedSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal = 2; signal <= 32; ++signal) {
    if (signal != SIGTERM) sigaddset(&set, signal);
  }
  return set;
}

}  // namespace pellark
