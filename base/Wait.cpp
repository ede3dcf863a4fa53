#include "base/Wait.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <limits>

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

int PollMilliseconds(const timespec* timeout) noexcept {
  if (timeout == nullptr) return -1;
  constexpr long long kLongest = std::numeric_limits<int>::max();
  if (timeout->tv_sec < 0) return 0;
  // Bounded before it is multiplied: a time of years would overflow.
  if (timeout->tv_sec > kLongest / 1000) return static_cast<int>(kLongest);
  const long long nanoseconds = timeout->tv_nsec;
  const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + nanoseconds / 1000000 +
                       (nanoseconds % 1000000 > 0 ? 1 : 0);
  return static_cast<int>(std::clamp(ms, 0LL, kLongest));
}

int Wait(pollfd* descriptors, nfds_t count, const timespec* timeout) noexcept {
  if (!tTakesSignals) return ::poll(descriptors, count, PollMilliseconds(timeout));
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
