// minimal_server: the least a thread-per-connection line server can do.
//
//   minimal_server PORT REQUEST_LINE REPLY
//
// One blocking thread per connection, one recv into a fixed buffer, and for
// every complete line equal to REQUEST_LINE one send of REPLY: the same one
// send per reply that the daemon's protocol requires, with nothing else
// around it: TCP_NODELAY on every connection (as any server that sends one
// reply per send sets it), a listen backlog of SOMAXCONN, and no coalescing
// of replies.  The yardstick for thread-per-connection throughput.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void Serve(int fd, std::string request, std::string reply) {
  char buffer[32768];
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer + used, sizeof buffer - used, 0);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    std::size_t start = 0;
    while (const void* lf = std::memchr(buffer + start, '\n', used - start)) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer);
      std::size_t length = end - start;
      if (length > 0 && buffer[end - 1] == '\r') --length;
      if (length == request.size() && std::memcmp(buffer + start, request.data(), length) == 0) {
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      }
      start = end + 1;
    }
    std::memmove(buffer, buffer + start, used - start);
    used -= start;
    if (used == sizeof buffer) used = 0;  // an overlong line is dropped
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: minimal_server PORT REQUEST_LINE REPLY\n");
    return 2;
  }
  std::string reply = argv[3];
  for (std::size_t at; (at = reply.find("\\r\\n")) != std::string::npos;)
    reply.replace(at, 4, "\r\n");
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("minimal_server");
    return 1;
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(Serve, fd, std::string(argv[2]), reply).detach();
  }
}
