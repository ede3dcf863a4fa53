#include "net/SocketOps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/IdExceptions.h"

namespace pellark {

namespace {
// Bytes read and dropped before a close, at most (see CloseDraining).
constexpr std::size_t kMaxDrain = 256 * 1024;

OwnedDescriptor OpenListeningSocketOn(const std::string& ip, std::uint16_t& port, int backlog,
                                      const char*& step) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(sockaddr_in);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  v4->sin_addr.s_addr = htonl(INADDR_ANY);
  if (!ip.empty() && ::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) != 1) {
    storage = sockaddr_storage{};
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) != 1) throw EIdSocketError(EINVAL);
    // An IPv4 address written as IPv6 (::ffff:127.0.0.1) is bound as the
    // IPv4 address it is: an IPv6-only socket could never bind it, and the
    // IPv4 socket serves it whether IPv6 is there or not.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr mapped{};
      std::memcpy(&mapped, &v6->sin6_addr.s6_addr[12], sizeof mapped);
      storage = sockaddr_storage{};
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      v4->sin_addr = mapped;
      length = sizeof(sockaddr_in);
    }
  }
  const int family = storage.ss_family;
  step = "socket";
  OwnedDescriptor socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw EIdInvalidSocket();

  step = "setsockopt";
  const int one = 1;
  if (::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw EIdSocketError(errno);
  }
  // A binding of "::" and one of "0.0.0.0" on the same port then live side
  // by side, as operators expect.
  if (family == AF_INET6 &&
      ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    throw EIdSocketError(errno);
  }
  step = "bind";
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (errno == EADDRINUSE) throw EIdCouldNotBindSocket();
    throw EIdSocketError(errno);
  }
  step = "getsockname";
  length = sizeof storage;
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    throw EIdSocketError(errno);
  }
  port = ntohs(family == AF_INET6 ? v6->sin6_port : v4->sin_port);
  step = "listen";
  if (::listen(socket.Get(), backlog) != 0) throw EIdSocketError(errno);
  return socket;
}

// "192.0.2.1:9300", "[2001:db8::1]:9300"; an empty address is 0.0.0.0.
std::string AddressAndPort(const std::string& ip, std::uint16_t port) {
  const std::string shown = ip.empty() ? "0.0.0.0" : ip;
  const bool six = shown.find(':') != std::string::npos;
  return (six ? "[" + shown + "]" : shown) + ":" + std::to_string(port);
}
}  // namespace

OwnedDescriptor OpenListeningSocket(const std::string& ip, std::uint16_t& port, int backlog) {
  // An error says which address and which step it concerns.
  const char* step = "the address";
  const std::uint16_t asked = port;
  try {
    return OpenListeningSocketOn(ip, port, backlog, step);
  } catch (Exception& error) {
    error.Within(AddressAndPort(ip, asked) + ": " + step);
    throw;
  }
}

bool SetNonBlocking(int socket) noexcept {
  const int flags = ::fcntl(socket, F_GETFL);
  return flags >= 0 &&
         ((flags & O_NONBLOCK) != 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0);
}

// The number stays taken, so a thread still polling it cannot land on an unrelated descriptor that
// reused it.
void StopListening(int listening) noexcept {
  ::shutdown(listening, SHUT_RDWR);
}

OwnedDescriptor TryAcceptConnection(int listening, TIdListenerKind kind, int& error) noexcept {
  OwnedDescriptor socket(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
  if (!socket) {
    error = errno;
    return socket;
  }
  if (!IsTcpKind(kind)) return socket;
  // Nagle's delay off: every reply is one send, and a reply held back for
  // the peer's delayed ACK would stall pipelined clients.  A failure leaves
  // Nagle on: slower for pipelined clients, still correct.
  const int one = 1;
  ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return socket;
}

bool IsListeningStreamSocket(int socket, TIdListenerKind& kind) noexcept {
  int value = 0;
  socklen_t length = sizeof value;
  auto option = [&](int name) {
    length = sizeof value;
    return ::getsockopt(socket, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
  };
  const int domain = option(SO_DOMAIN);
  if (option(SO_TYPE) != SOCK_STREAM || option(SO_ACCEPTCONN) != 1) return false;
  if (domain == AF_UNIX) {
    kind = TIdListenerKind::Unix;
    return true;
  }
  kind = TIdListenerKind::Tcp;
  return (domain == AF_INET || domain == AF_INET6) && option(SO_PROTOCOL) == IPPROTO_TCP;
}

bool LocalEndpoint(int socket, std::string& ip, std::uint16_t& port) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return false;
  char text[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    port = ntohs(v4->sin_port);
    if (v4->sin_addr.s_addr != htonl(INADDR_ANY)) {
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    }
  } else if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    port = ntohs(v6->sin6_port);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  } else {
    return false;
  }
  ip = text;
  return true;
}

bool PeerIsLoopback(int socket) noexcept {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length) == 0 &&
         IsLoopbackAddress(storage);
}

bool PeerIsLocal(int socket, TIdListenerKind kind) noexcept {
  if (IsTcpKind(kind)) return PeerIsLoopback(socket);
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    return false;
  }
  return peer.uid == 0 || peer.uid == ::geteuid();
}

std::string PeerName(int socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return AddressAndPort(text, ntohs(v4->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return AddressAndPort(text, ntohs(v6->sin6_port));
  }
  if (storage.ss_family == AF_UNIX) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return "a Unix socket";
    return "a Unix socket, PID " + std::to_string(peer.pid) + " of user " +
           std::to_string(peer.uid);
  }
  return "";
}

bool IsLoopbackAddress(const sockaddr_storage& storage) noexcept {
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (storage.ss_family != AF_INET6) return false;
  const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
}

OwnedDescriptor OpenWakeEvent() {
  OwnedDescriptor event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event) throw EIdSocketError(errno);
  return event;
}

void SignalWakeEvent(int event) noexcept {
  const std::uint64_t one = 1;
  // The write adds one to the event's counter. It can fail for a full counter, but the event is
  // readable then anyway, so the result is dropped.
  [[maybe_unused]] const ssize_t written = ::write(event, &one, sizeof one);
}

bool IsPerConnectionError(int error) noexcept {
  switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:  // nothing pending: another taker was first
    case EPROTO:
    case EPERM:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

void ShutdownSending(int socket) noexcept {
  ::shutdown(socket, SHUT_WR);
}

void ShutdownReceiving(int socket) noexcept {
  ::shutdown(socket, SHUT_RD);
}

void ShutdownBoth(int socket) noexcept {
  ::shutdown(socket, SHUT_RDWR);
}

// Bytes the peer sent that nobody will read are read and dropped first:
// closing a TCP socket with unread input makes the kernel answer with a
// reset instead of the end of the stream, and the peer could lose replies
// still on their way to it.
// Never inlined: its scratch buffer would otherwise sit in the frame of
// every socket call, and an idle connection's thread would touch one stack
// page more.
[[gnu::noinline]] void CloseDraining(OwnedDescriptor& socket) noexcept {
  if (!socket) return;
  char scratch[4096];
  // Ends at the end of the stream, on an error or when nothing is waiting, and after 64 full reads
  // at the latest, so a peer that keeps sending cannot hold the closing thread.
  for (std::size_t drained = 0; drained < kMaxDrain;) {
    const ssize_t n = ::recv(socket.Get(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  socket.Close();
}

}  // namespace pellark
