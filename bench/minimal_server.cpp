// minimal_server: the least a thread-per-connection line server can do.
//
//   minimal_server PORT REQUEST_LINE REPLY [--lean | --console]
//
// One blocking thread per connection, one recv into a fixed buffer, and for
// every complete line equal to REQUEST_LINE one send of REPLY: the same one
// send per reply that the daemon's protocol requires, with nothing else
// around it: TCP_NODELAY on every connection (as any server that sends one
// reply per send sets it), a listen backlog of SOMAXCONN, and no coalescing
// of replies.  The yardstick for thread-per-connection throughput.
//
// --console writes one line to standard output for every request, as the
// daemon's console does in the foreground: "Test command received" with
// fputs and fflush under one mutex, before the reply.  The yardstick for the
// daemon run by a service manager (standard output /dev/null) or in a
// container (a pipe).
//
// --lean is the yardstick for memory instead: each connection's thread gets
// a 256 KiB stack (as the daemon's do) and nothing on the heap, and reads
// into a 1 KiB buffer.  What an idle connection costs it is what the C
// library charges for a thread blocked in recv: the thread descriptor and
// the static TLS at the stack top, the frames below them, and the thread's
// vector of TLS blocks on the heap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// --console: the lock the request lines take for their line on standard output.
std::mutex consoleMutex;
bool consoleLines = false;  // written once, before the first connection

void ConsoleLine() {
  std::lock_guard<std::mutex> lock(consoleMutex);
  std::fputs("Test command received\n", stdout);
  std::fflush(stdout);
}

template <std::size_t kBuffer>
void Serve(int fd, const std::string& request, const std::string& reply) {
  char buffer[kBuffer];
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
        if (consoleLines) ConsoleLine();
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

struct Lines {
  std::string request;
  std::string reply;
};
// Written once, before the first connection is accepted.
const Lines* leanLines = nullptr;

void* ServeLean(void* fd) {
  Serve<1024>(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), leanLines->request,
              leanLines->reply);
  return nullptr;
}

// A detached thread on a 256 KiB stack, given the descriptor as its argument.
bool StartLean(int fd) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, 256 * 1024);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = ::pthread_create(&thread, &attributes, &ServeLean,
                                     reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  ::pthread_attr_destroy(&attributes);
  return error == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool lean = argc == 5 && std::strcmp(argv[4], "--lean") == 0;
  consoleLines = argc == 5 && std::strcmp(argv[4], "--console") == 0;
  if (argc != 4 && !lean && !consoleLines) {
    std::fprintf(stderr, "usage: minimal_server PORT REQUEST_LINE REPLY [--lean | --console]\n");
    return 2;
  }
  std::string reply = argv[3];
  for (std::size_t at; (at = reply.find("\\r\\n")) != std::string::npos;)
    reply.replace(at, 4, "\r\n");
  const Lines lines{argv[2], reply};
  leanLines = &lines;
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
    if (lean) {
      if (!StartLean(fd)) ::close(fd);
    } else {
      std::thread(Serve<32768>, fd, lines.request, lines.reply).detach();  // copies of its own
    }
  }
}
