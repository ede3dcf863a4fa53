#include "daemon/HandedSockets.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/Numbers.h"
#include "net/SocketOps.h"

namespace pellark {

namespace {

// A decimal number with nothing around it, or -1.
long long ParseCount(const char* text) {
  unsigned long long value = 0;
  if (text == nullptr || !ParseUnsigned(text, LLONG_MAX, value)) return -1;
  return static_cast<long long>(value);
}

}  // namespace

// Each handed socket is one the manager bound, listens on and keeps open
// across restarts of the daemon.  The variables are cleared in any case, so
// nothing the daemon starts inherits them.
bool TakeHandedSockets(std::vector<OwnedDescriptor>& sockets, std::string& error) {
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  const bool ours = pidText != nullptr && countText != nullptr &&
                    ParseCount(pidText) == static_cast<long long>(::getpid());
  const long long count = ours ? ParseCount(countText) : 0;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (count < 0 || count > INT_MAX - kFirstHandedDescriptor) {
    error = "LISTEN_FDS is not a number of descriptors";
    return false;
  }
  // No more can have been handed than the process may hold from descriptor
  // 3 on.
  rlimit limit{};
  if (count > 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(count) + kFirstHandedDescriptor > limit.rlim_cur) {
    error = "LISTEN_FDS=" + std::to_string(count) +
            " is more descriptors than the process may hold (its limit is " +
            std::to_string(limit.rlim_cur) + ")";
    return false;
  }
  for (int fd = kFirstHandedDescriptor; fd < kFirstHandedDescriptor + count; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    TIdListenerKind kind = TIdListenerKind::Tcp;
    if (flags < 0 || !IsListeningStreamSocket(fd, kind)) {
      error = "descriptor " + std::to_string(fd) +
              " handed by the service manager is not a listening TCP or Unix stream socket";
      return false;
    }
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    sockets.emplace_back(fd);
  }
  return true;
}

}  // namespace pellark
