#include "daemon/HandedSockets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "net/SocketOps.h"

namespace pellark {

namespace {

// A decimal number with nothing around it, or -1.
long long ParseCount(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return -1;
  return value;
}

}  // namespace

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
  for (int fd = kFirstHandedDescriptor; fd < kFirstHandedDescriptor + count; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || !IsListeningTcpSocket(fd)) {
      error = "descriptor " + std::to_string(fd) +
              " handed by the service manager is not a listening TCP socket";
      return false;
    }
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    sockets.emplace_back(fd);
  }
  return true;
}

}  // namespace pellark
