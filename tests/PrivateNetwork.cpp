/*
 * Moves the process into a new network namespace while its static objects are initialised, and
 * keeps the outcome for the two getters. Enter() tries the direct way first, then falls back to a
 * user namespace, where it maps the ids and brings lo up.
 */
#include "tests/PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellark::test {

namespace {

// Must stay above `entered`, whose initialiser may assign it: statics of one file are built in
// order.
std::string error;

bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

bool Enter() {
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) return BringLoopbackUp();
  // Read before unshare: in the new user namespace the ids show as the overflow id until mapped.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    error = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  // Without this the kernel refuses an unprivileged write to gid_map.
  WriteProcFile("/proc/self/setgroups", "deny");
  // For uid 1000 the text is "0 1000 1": one id, 0 inside and 1000 outside.
  if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    error = "cannot map the user into the new namespace";
    return false;
  }
  if (!BringLoopbackUp()) {
    error = std::string("cannot bring lo up: ") + std::strerror(errno);
    return false;
  }
  return true;
}

const bool entered = Enter();

}  // namespace

bool InPrivateNetwork() {
  return entered;
}
const std::string& PrivateNetworkError() {
  return error;
}

}  // namespace pellark::test
