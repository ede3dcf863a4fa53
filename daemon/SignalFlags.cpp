#include "daemon/SignalFlags.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "base/Wait.h"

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
  // SIGHUP, number 1, lies below the range and SIGTERM is skipped, so the set blocks neither.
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
  // Called directly because the C library's sigaction refuses signal 32, which it reserves for its
  // threads.
  return ::syscall(SYS_rt_sigaction, kLibrarySignal, &ignore, nullptr, sizeof ignore.mask) == 0;
}

sigset_t TakenSignalSet() {
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGHUP);
  sigaddset(&taken, SIGTERM);
  return taken;
}

// A signal cuts the pause short, also one that came just before it.
void HookSignals() {
  const sigset_t blocked = BlockedSignalSet();
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  TakeSignalsInWaits(TakenSignalSet());
  struct sigaction action {};
  action.sa_handler = SignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  IgnoreLibrarySignal();
}

}  // namespace pellark
