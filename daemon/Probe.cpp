#include "daemon/Probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/OwnedDescriptor.h"

namespace pellark {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRequest = "test\n";
constexpr const char* kReply = "indeed\r\n";

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `descriptor` until `deadline`; false at the deadline.
bool WaitFor(int descriptor, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd wait{descriptor, events, 0};
    const int ready = ::poll(&wait, 1, MillisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

std::string Printable(const std::string& bytes) {
  std::string out;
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

// One name lookup that may outlive the probe: the C library's lookup thread
// writes into it until the lookup ends, which a deadline does not wait for.
struct Lookup {
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb request{};
};

// Resolves `host` within `deadline`: 0 and the addresses in `found`, a
// getaddrinfo error, or EAI_AGAIN with `timedOut` set.
int Resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline,
            addrinfo*& found, bool& timedOut) {
  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->service = std::to_string(port);
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_flags = AI_NUMERICSERV;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[] = {&lookup->request};
  const int started = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr);
  if (started != 0) return started;
  for (;;) {
    const auto left = std::chrono::nanoseconds(std::max(deadline - Clock::now(), Clock::duration{}));
    const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                        static_cast<long>(left.count() % 1'000'000'000)};
    const int waited = ::gai_suspend(requests, 1, &wait);
    const int state = ::gai_error(&lookup->request);
    if (state != EAI_INPROGRESS) {
      found = lookup->request.ar_result;
      return state;
    }
    if (waited == EAI_AGAIN || Clock::now() >= deadline) break;
  }
  timedOut = true;
  if (::gai_cancel(&lookup->request) != EAI_CANCELED) {
    // Still running: the lookup keeps its memory, and the process ends soon.
    static_cast<void>(lookup.release());
  }
  return EAI_AGAIN;
}

}  // namespace

ProbeResult Probe(const std::string& host, std::uint16_t port, double timeoutSeconds) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(timeoutSeconds));
  const std::string target =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);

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
      failure = std::string("no socket: ") + std::strerror(errno);
      continue;
    }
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
    found = nullptr;
    if (::send(socket.Get(), kRequest, std::strlen(kRequest), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(std::strlen(kRequest))) {
      return Critical(std::string("send failed: ") + std::strerror(errno));
    }
    std::string reply;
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
        return Critical("connection closed before the reply" +
                        (reply.empty() ? std::string() : " (got \"" + Printable(reply) + "\")"));
      }
      reply.append(chunk, static_cast<std::size_t>(n));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Monitoring plugins' performance data: the time, no thresholds, from 0
    // to the time allowed.
    char perfdata[96];
    std::snprintf(perfdata, sizeof perfdata, " | time=%.6fs;;;0.000000;%.6f", seconds,
                  timeoutSeconds);
    if (reply != kReply) return Critical("wrong reply \"" + Printable(reply) + "\"" + perfdata);
    char line[64];
    std::snprintf(line, sizeof line, "PELLARK OK - indeed in %.2f ms", seconds * 1000);
    return ProbeResult{true, line + std::string(perfdata)};
  }
  if (found != nullptr) ::freeaddrinfo(found);
  // "Connection refused" -> "connection refused", as plugin lines read.
  if (!failure.empty()) {
    failure[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(failure[0])));
  }
  return Critical(failure);
}

}  // namespace pellark
