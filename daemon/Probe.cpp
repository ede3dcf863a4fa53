#include "daemon/Probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/Numbers.h"
#include "base/OwnedDescriptor.h"
#include "daemon/Readiness.h"
#include "net/TlsModule.h"

namespace pellark {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRequest = "test\n";
constexpr const char* kReply = "indeed\r\n";

// The floor of 0 matters: poll takes a negative timeout as a wait without end. Fractions are
// dropped, so 1.9 ms left gives 1, and less than 1 ms gives a poll that only looks.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `descriptor` until `deadline`; false at the deadline.
bool WaitFor(int descriptor, short events, Clock::time_point deadline) {
  // The time left is worked out again on each pass, so signals that interrupt poll cannot stretch
  // the wait past the deadline.
  for (;;) {
    pollfd wait{descriptor, events, 0};
    const int ready = ::poll(&wait, 1, MillisecondsLeft(deadline));
    // An error or a hang-up also counts as ready; the caller learns which it was from SO_ERROR or
    // recv.
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Keeps whatever a peer sent from breaking the one-line report: the bytes "ok", 0x01, LF come out
// as ok\x01\n in plain characters.
std::string Printable(const std::string& bytes) {
  std::string out;
  // Unsigned, so that a byte such as 0xE9 compares as 233 and prints as \xE9 rather than as a
  // negative number.
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

ProbeResult Critical(const std::string& why) {
  return ProbeResult{false, "PELLARK CRITICAL - " + why};
}

// One name lookup that may outlive the probe: its thread goes on after a
// deadline that did not wait for it, and ends with the process.
struct Lookup {
  std::mutex doneLock;
  std::condition_variable doneChanged;
  bool done = false;          // guarded by doneLock
  int result = EAI_AGAIN;     // guarded by doneLock
  addrinfo* found = nullptr;  // guarded by doneLock
  // Runs when the last holder lets go. After a timeout that frees the addresses a late lookup
  // still delivered; after a success the pointer has been taken out and is null, so the list is
  // not freed twice.
  ~Lookup() {
    if (found != nullptr) ::freeaddrinfo(found);
  }
};

// Resolves `host` within `deadline`: 0 and the addresses in `found` (the
// caller frees them), a getaddrinfo error, or EAI_AGAIN with `timedOut` set.
int Resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline,
            addrinfo*& found, bool& timedOut) {
  auto lookup = std::make_shared<Lookup>();
  try {
    // The thread captures copies and its own share of the record, because Resolve may return, and
    // its arguments go, while getaddrinfo still runs.
    std::thread([lookup, host, service = std::to_string(port)] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* result = nullptr;
      const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
      // Locked only after getaddrinfo has returned: held during the lookup, the lock would keep
      // the waiter from waking at its deadline.
      std::lock_guard<std::mutex> lock(lookup->doneLock);
      lookup->result = status;
      lookup->found = result;
      lookup->done = true;
      lookup->doneChanged.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread: resolve here, without the deadline.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    return ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  }
  std::unique_lock<std::mutex> lock(lookup->doneLock);
  // The predicate covers a lookup that finished before the wait began, as well as spurious
  // wake-ups.
  if (!lookup->doneChanged.wait_until(lock, deadline, [&] { return lookup->done; })) {
    timedOut = true;
    return EAI_AGAIN;
  }
  found = std::exchange(lookup->found, nullptr);
  return lookup->result;
}

// The probe's TLS client, made before anything is timed (the module loaded,
// the files read): "" and `client`, or why not.
std::string MakeTlsClient(const ProbeTls& options, const std::string& target,
                          std::unique_ptr<TIdTlsClient>& client) {
  try {
    TlsModule();  // a missing module is named as such
  } catch (const ETlsError& error) {
    return error.Message();
  }
  try {
    client = TIdTlsClient::Create(options.Files);
  } catch (const ETlsError& error) {
    // Without --tls-ca the system's store verifies, and an empty one (a
    // minimal system without ca-certificates) verifies nothing.
    const std::string why = error.Message();
    if (why.rfind("the system has no trusted CA certificates", 0) == 0) {
      return "the certificate of " + target + " cannot be verified: " + why;
    }
    return why;
  }
  return std::string();
}

// The exchange over TLS on the connected `socket`: the handshake, the
// server's certificate checked, then "test"; "" and the reply in `reply`,
// or why it failed.
std::string ExchangeOverTls(int socket, const std::string& host, const std::string& target,
                            const TIdTlsClient& client, Clock::time_point deadline,
                            std::string& reply) {
  std::unique_ptr<TIdTlsSession> session;
  try {
    session = client.Connect(host, socket);
  } catch (const ETlsError& error) {
    return error.Message();
  }
  const std::string failed = session->Handshake(deadline);
  if (failed == "the handshake timed out") return "timeout in the TLS handshake with " + target;
  if (failed.rfind("the certificate does not verify", 0) == 0) {
    return "the certificate of " + target + failed.substr(std::strlen("the certificate"));
  }
  if (!failed.empty()) return "TLS with " + target + ": " + failed;
  int error = 0;
  if (session->Send(kRequest, std::strlen(kRequest), false, error) !=
      static_cast<ssize_t>(std::strlen(kRequest))) {
    return "send to " + target + " failed: " + std::strerror(error);
  }
  const std::size_t expected = std::strlen(kReply);
  while (reply.size() < expected) {
    char chunk[64];
    const ssize_t n = session->Receive(chunk, expected - reply.size(), error);
    if (n < 0 && error == EINTR) continue;
    if (n < 0 && Clock::now() >= deadline) {
      return "timeout waiting for the reply from " + target +
             (reply.empty() ? "" : " (got \"" + Printable(reply) + "\")");
    }
    if (n <= 0) {
      return "connection closed by " + target + " before the reply" +
             (reply.empty() ? std::string() : " (got \"" + Printable(reply) + "\")");
    }
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  session->Close();
  return std::string();
}

// The "test" round trip on a connected socket, over TLS with `tls` (the
// server's certificate checked for `host`).
ProbeResult Exchange(const OwnedDescriptor& socket, const std::string& target,
                     Clock::time_point start, Clock::time_point deadline, double timeoutSeconds,
                     const std::string& host = {}, const TIdTlsClient* tls = nullptr) {
  std::string reply;
  if (tls != nullptr) {
    const std::string failed = ExchangeOverTls(socket.Get(), host, target, *tls, deadline, reply);
    if (!failed.empty()) return Critical(failed);
  } else if (::send(socket.Get(), kRequest, std::strlen(kRequest), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(std::strlen(kRequest))) {
    return Critical("send to " + target + " failed: " + std::strerror(errno));
  }
  const std::size_t expected = std::strlen(kReply);
  while (reply.size() < expected) {
    if (!WaitFor(socket.Get(), POLLIN, deadline)) {
      return Critical("timeout waiting for the reply from " + target +
                      (reply.empty() ? "" : " (got \"" + Printable(reply) + "\")"));
    }
    char chunk[64];
    const ssize_t n = ::recv(socket.Get(), chunk, expected - reply.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      return Critical("connection closed by " + target + " before the reply" +
                      (reply.empty() ? std::string() : " (got \"" + Printable(reply) + "\")"));
    }
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Monitoring plugins' performance data: the time, no thresholds, from 0
  // to the time allowed.
  const std::string perfdata =
      " | time=" + FormatFixed(seconds, 6) + "s;;;0.000000;" + FormatFixed(timeoutSeconds, 6);
  if (reply != kReply) {
    return Critical("wrong reply \"" + Printable(reply) + "\" from " + target + perfdata);
  }
  const std::string line = "PELLARK OK - indeed in " + FormatFixed(seconds * 1000, 2) + " ms";
  return ProbeResult{true, line + perfdata};
}

// "Connection refused" -> "connection refused", as plugin lines read.
std::string Lowered(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

ProbeResult Probe(const std::string& host, std::uint16_t port, double timeoutSeconds,
                  const ProbeTls& tls) {
  const std::string target = AddressWithPort(host, port);
  std::unique_ptr<TIdTlsClient> client;
  if (tls.Enabled) {
    const std::string failed = MakeTlsClient(tls, target, client);
    if (!failed.empty()) return Critical(failed);
  }
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(timeoutSeconds));

  // The name's lookup counts against the deadline, however slow the
  // resolver is.
  addrinfo* found = nullptr;
  bool timedOut = false;
  const int lookup = Resolve(host, port, deadline, found, timedOut);
  if (timedOut) return Critical("timeout resolving " + host);
  if (lookup != 0) return Critical("cannot resolve " + host + ": " + ::gai_strerror(lookup));
  std::string failure = "no address for " + target;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    OwnedDescriptor socket(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0) {
      failure = std::string("no socket for ") + target + ": " + std::strerror(errno);
      continue;
    }
    // The request goes at once, never held for the ACK of the handshake's
    // last flight (a delayed ACK would be most of the time measured).
    const int one = 1;
    ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(socket.Get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      failure = std::string(std::strerror(errno)) + " (" + target + ")";
      continue;
    }
    if (!WaitFor(socket.Get(), POLLOUT, deadline)) {
      ::freeaddrinfo(found);
      return Critical("timeout connecting to " + target);
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      failure = std::string(std::strerror(error)) + " (" + target + ")";
      continue;
    }
    ::freeaddrinfo(found);
    return Exchange(socket, target, start, deadline, timeoutSeconds, host, client.get());
  }
  if (found != nullptr) ::freeaddrinfo(found);
  return Critical(Lowered(failure));
}

ProbeResult ProbeUnix(const std::string& path, double timeoutSeconds) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(timeoutSeconds));
  const std::string target = "unix:" + path;
  // A path longer than a socket address holds is reached through its
  // directory, as the daemon binds it (net/UnixSocketFile.h).
  OwnedDescriptor directory;
  std::string name = path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
      return Critical("path too long (" + target + ")");
    }
    directory = OwnedDescriptor(
        ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return Critical(Lowered(std::strerror(errno)) + " (" + target + ")");
    name = "/proc/self/fd/" + std::to_string(directory.Get()) + path.substr(slash);
    if (name.size() >= sizeof address.sun_path) return Critical("path too long (" + target + ")");
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  OwnedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return Critical("no socket for " + target + ": " + std::strerror(errno));
  // A Unix listener with a full queue answers EAGAIN at once: tried again
  // until the deadline.
  for (;;) {
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Critical(Lowered(std::strerror(errno)) + " (" + target + ")");
    if (MillisecondsLeft(deadline) == 0) return Critical("timeout connecting to " + target);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Exchange(socket, target, start, deadline, timeoutSeconds);
}

}  // namespace pellark
