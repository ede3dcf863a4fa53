#include "daemon/HandedSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/Numbers.h"
#include "daemon/Readiness.h"
#include "net/SocketOps.h"

namespace pellark {

namespace {

// A decimal number with nothing around it, or -1.
long long ParseCount(const char* text) {
  unsigned long long value = 0;
  if (text == nullptr || !ParseUnsigned(text, LLONG_MAX, value)) return -1;
  return static_cast<long long>(value);
}

// An IP endpoint as compared: the family, the address's bytes (an
// IPv4-mapped IPv6 address as the IPv4 address it is) and the port.
struct Endpoint {
  int family = AF_UNSPEC;
  unsigned char address[16] = {};
  std::uint16_t port = 0;
  bool operator==(const Endpoint& other) const {
    return family == other.family && port == other.port &&
           std::memcmp(address, other.address, sizeof address) == 0;
  }
};

Endpoint FromIpv4(const in_addr& address, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.family = AF_INET;
  std::memcpy(endpoint.address, &address, sizeof address);
  endpoint.port = port;
  return endpoint;
}

Endpoint FromIpv6(const in6_addr& address, std::uint16_t port) {
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    in_addr four{};
    std::memcpy(&four, address.s6_addr + 12, sizeof four);
    return FromIpv4(four, port);
  }
  Endpoint endpoint;
  endpoint.family = AF_INET6;
  std::memcpy(endpoint.address, &address, sizeof address);
  endpoint.port = port;
  return endpoint;
}

// The endpoint an option names: an address literal (empty: IPv4's any).
Endpoint Named(const std::string& literal, std::uint16_t port) {
  in_addr four{};
  in6_addr six{};
  if (literal.empty()) return FromIpv4(in_addr{htonl(INADDR_ANY)}, port);
  if (::inet_pton(AF_INET, literal.c_str(), &four) == 1) return FromIpv4(four, port);
  if (::inet_pton(AF_INET6, literal.c_str(), &six) == 1) return FromIpv6(six, port);
  return Endpoint{};
}

// Whether `bound` is what an option names as `wanted`; an option without
// an address (`any`) names the port on any address, of either family.
bool Names(const Endpoint& wanted, bool any, const Endpoint& bound) {
  if (!any) return wanted == bound;
  static constexpr unsigned char kZero[16] = {};
  return bound.port == wanted.port && (bound.family == AF_INET || bound.family == AF_INET6) &&
         std::memcmp(bound.address, kZero, sizeof kZero) == 0;
}

// What a socket is bound to: an IP endpoint, or a Unix path (`path`).
Endpoint Bound(int socket, std::string& path) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return Endpoint{};
  if (bound.ss_family == AF_INET) {
    const auto& four = reinterpret_cast<const sockaddr_in&>(bound);
    return FromIpv4(four.sin_addr, ntohs(four.sin_port));
  }
  if (bound.ss_family == AF_INET6) {
    const auto& six = reinterpret_cast<const sockaddr_in6&>(bound);
    return FromIpv6(six.sin6_addr, ntohs(six.sin6_port));
  }
  if (bound.ss_family == AF_UNIX && length > offsetof(sockaddr_un, sun_path) + 1) {
    const auto& local = reinterpret_cast<const sockaddr_un&>(bound);
    // A path; an abstract name (a NUL first) has none.
    if (local.sun_path[0] != '\0') {
      path.assign(local.sun_path, ::strnlen(local.sun_path, sizeof local.sun_path));
    }
  }
  return Endpoint{};
}

std::string Shown(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = {};
  if (endpoint.family == AF_UNSPEC ||
      ::inet_ntop(endpoint.family, endpoint.address, text, sizeof text) == nullptr) {
    return "";
  }
  return AddressWithPort(text, endpoint.port);
}

// Whether the Unix socket bound at `bound` is the file at `path` (the same
// name, or the same file under another spelling).
bool SameSocketFile(const std::string& bound, const std::string& path) {
  if (bound.empty()) return false;
  if (bound == path) return true;
  struct stat a {};
  struct stat b {};
  return ::lstat(bound.c_str(), &a) == 0 && ::lstat(path.c_str(), &b) == 0 && S_ISSOCK(a.st_mode) &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` is one systemd gives when FileDescriptorName= is not set
// (the socket unit's name), or none.
bool SaysNothing(const std::string& name) {
  constexpr std::string_view kUnit = ".socket";
  return name.empty() || (name.size() > kUnit.size() &&
                          name.compare(name.size() - kUnit.size(), kUnit.size(), kUnit) == 0);
}

// "0.0.0.0:9300, unix:/run/pellarkd/pellarkd.sock": what `handed` holds.
std::string HandedList(const std::vector<HandedSocket>& handed) {
  std::string list;
  for (const HandedSocket& socket : handed) {
    const std::string where = socket.Where.empty() ? "a socket of unknown address" : socket.Where;
    list += list.empty() ? where : ", " + where;
  }
  return list;
}

// Why the name the manager gave `socket` says something else than what it
// is, or is not one the daemon knows; "" when it fits.
std::string NameMismatch(const HandedSocket& socket) {
  const bool unix = socket.Kind == TIdListenerKind::Unix;
  const std::string what = "the socket " + (socket.Where.empty() ? "" : socket.Where + " ") +
                           "the service manager named '" + socket.Name + "'";
  if ((socket.Name == "tls" || socket.Name == "tcp") && unix) {
    return what + " is a Unix socket, not a TCP one";
  }
  if (socket.Name == "unix" && !unix) return what + " is a TCP socket, not a Unix one";
  if (socket.Name != "tls" && socket.Name != "tcp" && socket.Name != "unix" &&
      !SaysNothing(socket.Name)) {
    return what + " is none of tcp, unix and tls (FileDescriptorName=)";
  }
  return "";
}

// Which of the daemon's own listeners (--tls, --unix) a handed socket is.
struct OwnListenersHanded {
  bool tls = false;
  bool unix = false;
};

// Each handed socket as its name says (NameMismatch), a TCP one that speaks
// TLS made so; `own` says which of the daemon's own listeners are handed.
bool ServeAsNamed(std::vector<HandedSocket>& handed, const TPellarkSettings& settings,
                  OwnListenersHanded& own, std::string& error) {
  const Endpoint tls = Named(settings.TlsAddress, settings.TlsPort);
  for (HandedSocket& socket : handed) {
    if (std::string mismatch = NameMismatch(socket); !mismatch.empty()) {
      error = std::move(mismatch);
      return false;
    }
    std::string path;
    const Endpoint endpoint = Bound(socket.Socket.Get(), path);
    if (socket.Kind == TIdListenerKind::Unix) {
      if (!settings.UnixPath.empty() && SameSocketFile(path, settings.UnixPath)) own.unix = true;
      continue;
    }
    // A socket on the port --tls names speaks TLS, whatever its address:
    // never plain text where TLS was asked for.  It stands for --tls's own
    // listener when its address is the one --tls names.
    const bool onTlsPort =
        settings.TlsPort != 0 && endpoint.port == settings.TlsPort && socket.Name != "tcp";
    if (socket.Name == "tls" || onTlsPort) {
      socket.Kind = TIdListenerKind::Tls;
      own.tls =
          own.tls || (settings.TlsPort != 0 && Names(tls, settings.TlsAddress.empty(), endpoint));
    }
  }
  return true;
}

// -p and -b name handed plain TCP sockets, each of them.
bool HandsEveryTcpOption(const std::vector<HandedSocket>& handed, const TPellarkSettings& settings,
                         std::string& error) {
  const std::uint16_t port = settings.Port != 0 ? settings.Port : 9300;
  std::vector<std::string> addresses = settings.BindAddresses;
  if (addresses.empty() && settings.Port != 0) addresses.emplace_back();
  for (const std::string& address : addresses) {
    const Endpoint wanted = Named(address, port);
    bool found = false;
    for (const HandedSocket& socket : handed) {
      std::string path;
      found = found || (socket.Kind == TIdListenerKind::Tcp &&
                        Names(wanted, address.empty(), Bound(socket.Socket.Get(), path)));
    }
    if (!found) {
      const std::string option =
          settings.BindAddresses.empty() ? "-p " + std::to_string(port) : "-b " + address;
      error = "option " + option + ": the service manager hands over no TCP socket on " +
              AddressWithPort(address.empty() ? "0.0.0.0" : address, port) + " (it hands " +
              HandedList(handed) + "); set the addresses in the socket unit";
      return false;
    }
  }
  return true;
}

}  // namespace

// Each handed socket is one the manager bound, listens on and keeps open
// across restarts of the daemon.  The variables are cleared in any case, so
// nothing the daemon starts inherits them.
bool TakeHandedSockets(std::vector<HandedSocket>& sockets, std::string& error) {
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  const char* namesText = std::getenv("LISTEN_FDNAMES");
  const bool ours = pidText != nullptr && countText != nullptr &&
                    ParseCount(pidText) == static_cast<long long>(::getpid());
  const long long count = ours ? ParseCount(countText) : 0;
  std::vector<std::string> names;
  if (ours && namesText != nullptr) {
    const std::string_view text = namesText;
    for (std::size_t at = 0;;) {
      const std::size_t colon = text.find(':', at);
      names.emplace_back(text.substr(at, colon == std::string_view::npos ? colon : colon - at));
      if (colon == std::string_view::npos) break;
      at = colon + 1;
    }
  }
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
  if (!names.empty() && static_cast<long long>(names.size()) != count) {
    error = "LISTEN_FDNAMES names " + std::to_string(names.size()) + " descriptors, LISTEN_FDS " +
            std::to_string(count);
    return false;
  }
  for (int fd = kFirstHandedDescriptor; fd < kFirstHandedDescriptor + count; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    HandedSocket socket;
    if (flags < 0 || !IsListeningStreamSocket(fd, socket.Kind)) {
      error = "descriptor " + std::to_string(fd) +
              " handed by the service manager is not a listening TCP or Unix stream socket";
      return false;
    }
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    socket.Socket = OwnedDescriptor(fd);
    if (!names.empty()) socket.Name = names[static_cast<std::size_t>(fd - kFirstHandedDescriptor)];
    std::string path;
    const Endpoint endpoint = Bound(fd, path);
    socket.Where = socket.Kind == TIdListenerKind::Unix ? (path.empty() ? "" : "unix:" + path)
                                                        : Shown(endpoint);
    sockets.push_back(std::move(socket));
  }
  return true;
}

bool FitToHandedSockets(std::vector<HandedSocket>& handed, TPellarkSettings& settings,
                        std::string& error) {
  if (handed.empty()) return true;
  OwnListenersHanded own;
  if (!ServeAsNamed(handed, settings, own, error) ||
      !HandsEveryTcpOption(handed, settings, error)) {
    return false;
  }
  settings.BindAddresses.clear();
  settings.Port = 0;
  if (own.unix) settings.UnixPath.clear();
  if (own.tls) {
    settings.TlsAddress.clear();
    settings.TlsPort = 0;
  }
  const TIdTlsFiles& files = settings.TlsFiles;
  for (const HandedSocket& socket : handed) {
    if (socket.Kind == TIdListenerKind::Tls && (files.Certificate.empty() || files.Key.empty())) {
      error = "the socket " + socket.Where +
              " the service manager hands over is served over TLS: it needs --tls-cert and "
              "--tls-key";
      return false;
    }
  }
  return true;
}

bool ServesTls(const std::vector<HandedSocket>& handed, const TPellarkSettings& settings) {
  if (settings.TlsPort != 0) return true;
  for (const HandedSocket& socket : handed) {
    if (socket.Kind == TIdListenerKind::Tls) return true;
  }
  return false;
}

std::string ServedListeners(const std::vector<HandedSocket>& handed,
                            const TPellarkSettings& settings) {
  std::vector<std::string> each;
  for (const HandedSocket& socket : handed) {
    if (socket.Where.empty()) continue;
    each.push_back(socket.Kind == TIdListenerKind::Tls ? "tls:" + socket.Where : socket.Where);
  }
  const std::uint16_t port = settings.Port != 0 ? settings.Port : 9300;
  if (handed.empty()) {
    for (const std::string& address : settings.BindAddresses) {
      each.push_back(AddressWithPort(address, port));
    }
    if (settings.BindAddresses.empty()) each.push_back(AddressWithPort("0.0.0.0", port));
  }
  if (!settings.UnixPath.empty()) each.push_back("unix:" + settings.UnixPath);
  if (settings.TlsPort != 0) {
    each.push_back("tls:" +
                   AddressWithPort(settings.TlsAddress.empty() ? "0.0.0.0" : settings.TlsAddress,
                                   settings.TlsPort));
  }
  std::string served;
  for (const std::string& listener : each) served += served.empty() ? listener : ", " + listener;
  return served;
}

}  // namespace pellark
