/*
 * Moves the process into a network namespace of its own during static initialisation, then lets
 * tests change that namespace's loopback address and TCP settings. Enter() runs once, as the
 * initialiser of `entered`, while the process normally still has a single thread, which unshare
 * needs for a new user namespace. The public functions read its result, and those that change
 * something refuse when it is false, so the host's settings stay untouched.
 */
#include "tests/PrivateNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellark::test {

namespace {

// Must stay defined above `entered`: objects in one source file are initialised in order, and
// Enter() assigns to this string.
std::string error;

bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an ID map in a single write, so a short write counts as failure and is not
  // continued.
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
  // The flags read just before are kept and only these two added, since SIOCSIFFLAGS sets the
  // whole word.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

bool Enter() {
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) return BringLoopbackUp();
  // Both IDs are read before unshare; in a new user namespace without a map they would show as the
  // overflow ID.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    error = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  // Without privileges, the kernel accepts a gid_map only after setgroups has been denied.
  WriteProcFile("/proc/self/setgroups", "deny");
  // For user 1000 this writes "0 1000 1": ID 0 inside stands for 1000 outside, for one ID.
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

bool AddLoopbackAddress(const std::string& address, std::string& why) {
  if (!entered) {
    why = "not in a private network namespace";
    return false;
  }
  ifreq request{};
  // An alias of lo: the address comes with a host route of its own.
  std::strncpy(request.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* inet = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
  inet->sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &inet->sin_addr) != 1) {
    why = "not an IPv4 address: " + address;
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCSIFADDR, &request) == 0;
  if (ok) {
    // The netmask shares a union with the address, so it is filled in only after the address has
    // been set.
    inet = reinterpret_cast<sockaddr_in*>(&request.ifr_netmask);
    inet->sin_family = AF_INET;
    inet->sin_addr.s_addr = INADDR_NONE;  // 255.255.255.255
    ok = ::ioctl(fd, SIOCSIFNETMASK, &request) == 0;
  }
  if (!ok) why = std::string("cannot add ") + address + " to lo: " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return ok;
}

bool SetRetransmitFloor(std::chrono::milliseconds floor, std::string& why) {
  if (!entered) {
    why = "not in a private network namespace";
    return false;
  }
  // /proc/sys/net shows the namespace of the process that opens it.
  const std::string microseconds = std::to_string(floor.count() * 1000);
  if (!WriteProcFile("/proc/sys/net/ipv4/tcp_rto_min_us", microseconds)) {
    why = std::string("cannot set net.ipv4.tcp_rto_min_us (Linux 6.11 and later): ") +
          std::strerror(errno);
    return false;
  }
  return true;
}

bool SetSocketBufferCeiling(int bytes, std::string& why) {
  if (!entered) {
    why = "not in a private network namespace";
    return false;
  }
  const std::string ceiling = std::to_string(bytes);
  for (const char* path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    // The three fields are minimum, default and maximum: 65536 gives "4096 65536 65536".
    if (!WriteProcFile(path, "4096 " + ceiling + " " + ceiling)) {
      why = std::string("cannot set ") + path + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace pellark::test
