#include "net/TIdTCPServerConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/IdExceptions.h"

namespace pellark {

void TIdTCPServerConnection::Accept(int listeningDescriptor) {
  const int descriptor = ::accept4(listeningDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
  if (descriptor < 0) throw EIdSocketError(errno);
  Adopt(descriptor);
  // A failure leaves Nagle on: slower for pipelined clients, still correct.
  const int one = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace pellark
