#include "base/Wait.h"

#include <pthread.h>

#include <cerrno>

namespace pellark {

namespace {
// The calling thread's own: set once by the thread that takes the signals.
thread_local bool tTakesSignals = false;
thread_local bool tWaitsEnded = false;
thread_local sigset_t tTaken;         // the signals it takes
thread_local sigset_t tWhileWaiting;  // its mask inside a wait
}  // namespace

void TakeSignalsInWaits(const sigset_t& signals) noexcept {
  tTaken = signals;
  ::pthread_sigmask(SIG_BLOCK, &signals, &tWhileWaiting);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&signals, signal) == 1) sigdelset(&tWhileWaiting, signal);
  }
  tTakesSignals = true;
}

bool TakesSignals() noexcept {
  return tTakesSignals;
}

void TakePendingSignals() noexcept {
  if (!tTakesSignals) return;
  // Each pending one is handled as the unblocking returns.
  ::pthread_sigmask(SIG_UNBLOCK, &tTaken, nullptr);
  ::pthread_sigmask(SIG_BLOCK, &tTaken, nullptr);
}

void EndWaits() noexcept {
  tWaitsEnded = true;
}

int Wait(pollfd* descriptors, nfds_t count, const timespec* timeout) noexcept {
  if (!tTakesSignals) {
    // A whole number of milliseconds, rounded up: never shorter than asked.
    const int ms =
        timeout == nullptr
            ? -1
            : static_cast<int>(timeout->tv_sec * 1000 + (timeout->tv_nsec + 999999) / 1000000);
    return ::poll(descriptors, count, ms);
  }
  if (tWaitsEnded) {
    errno = EINTR;
    return -1;
  }
  return ::ppoll(descriptors, count, timeout, &tWhileWaiting);
}

int WaitForRoom(int descriptor, const std::chrono::steady_clock::time_point* by) noexcept {
  pollfd sink{descriptor, POLLOUT, 0};
  timespec timeout{};
  if (by != nullptr) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        *by - std::chrono::steady_clock::now());
    if (left.count() <= 0) return EAGAIN;
    timeout = {static_cast<time_t>(left.count() / 1000000000),
               static_cast<long>(left.count() % 1000000000)};
  }
  const int ready = Wait(&sink, 1, by != nullptr ? &timeout : nullptr);
  return ready > 0 ? 0 : ready == 0 ? EAGAIN : errno;
}

}  // namespace pellark
