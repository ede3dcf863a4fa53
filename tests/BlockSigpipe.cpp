// The daemon blocks SIGPIPE in every thread before it starts any, so a write
// to a peer that has gone fails with EPIPE instead of ending the process.
// The network tests run under the same rule; this runs before main().
#include <csignal>

namespace {
[[maybe_unused]] const bool sigpipeBlocked = [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();
}  // namespace
