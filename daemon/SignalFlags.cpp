#include "daemon/SignalFlags.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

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

// Signal 32 is the C library's own (thread cancellation): it takes it out
// of every mask it sets, so no thread can keep it blocked, and its default
// action would end the process.  It is ignored through the kernel (the
// library's own call refuses the number); the daemon never cancels a
// thread, and a library that did would install its own handler.
bool IgnoreLibrarySignal() noexcept {
  // The kernel's own form of the action (rt_sigaction), with a 64-bit mask.
  struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  };
  constexpr int kLibrarySignal = 32;
  const KernelAction ignore{SIG_IGN, 0, nullptr, 0};
  return ::syscall(SYS_rt_sigaction, kLibrarySignal, &ignore, nullptr, sizeof ignore.mask) == 0;
}

}  // namespace pellark
