// Loopback helpers for the network tests: connected TCP pairs on 127.0.0.1
// with an ephemeral port, and reads with a deadline.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace pellark::test {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A client socket connected to 127.0.0.1:port, or an invalid Fd.
inline Fd Connect(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fd();
  }
  return fd;
}

// Opens `count` connections to 127.0.0.1:port all at once, as a burst of
// clients does (every connect started before any completes), and waits at
// most `limit` for the handshakes.  Returns the connected ones, in blocking
// mode; the caller compares the count.
inline std::vector<Fd> ConnectAtOnce(std::uint16_t port, std::size_t count,
                                     std::chrono::milliseconds limit) {
  const sockaddr_in address = Loopback(port);
  std::vector<Fd> started;
  for (std::size_t i = 0; i < count; ++i) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc == 0 || errno == EINPROGRESS) started.push_back(std::move(fd));
  }
  std::vector<Fd> connected;
  std::vector<pollfd> waits;
  for (const Fd& fd : started) waits.push_back(pollfd{fd.Get(), POLLOUT, 0});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t open = waits.size();
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(waits.data(), waits.size(), 10) <= 0) continue;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (waits[i].fd < 0 || waits[i].revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(waits[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) {
        ::fcntl(waits[i].fd, F_SETFL, ::fcntl(waits[i].fd, F_GETFL) & ~O_NONBLOCK);
        connected.push_back(std::move(started[i]));
      }
      waits[i].fd = -1;  // poll skips it from now on
      --open;
    }
  }
  return connected;
}

struct TcpPair {
  Fd server;
  Fd client;
};

// A connected pair over loopback TCP.
inline TcpPair MakeTcpPair() {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = Loopback(0);
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.Get(), 1) != 0) {
    std::abort();
  }
  socklen_t length = sizeof address;
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  TcpPair pair;
  pair.client = Connect(ntohs(address.sin_port));
  pair.server = Fd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (pair.client.Get() < 0 || pair.server.Get() < 0) std::abort();
  return pair;
}

inline bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// What a peer reads until the end of the stream, an error or the deadline.
struct ReadResult {
  std::string bytes;
  bool eof = false;    // the stream ended normally
  bool reset = false;  // the stream ended with an error (ECONNRESET, ...)
  bool timedOut = false;
};

inline ReadResult ReadUntilEnd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5),
                               std::size_t maxBytes = SIZE_MAX) {
  ReadResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[65536];
  while (result.bytes.size() < maxBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      return result;
    }
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, maxBytes - result.bytes.size()), 0);
    if (n == 0) {
      result.eof = true;
      return result;
    }
    if (n < 0) {
      result.reset = true;
      return result;
    }
    result.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return result;
}

// Reads exactly `count` bytes (or less at the end, error or deadline).
inline std::string ReadBytes(int fd, std::size_t count,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return ReadUntilEnd(fd, limit, count).bytes;
}

// Makes close() send a reset instead of an orderly end.
inline void SetResetOnClose(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

}  // namespace pellark::test
