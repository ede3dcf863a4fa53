#include "net/TIdTCPServerConnection.h"

#include <sys/socket.h>

#include <cerrno>

#include "net/IdExceptions.h"

namespace pellark {

void TIdTCPServerConnection::Accept(int listeningDescriptor) {
  socklen_t length = sizeof peer_;
  const int descriptor =
      ::accept4(listeningDescriptor, reinterpret_cast<sockaddr*>(&peer_), &length, SOCK_CLOEXEC);
  if (descriptor < 0) throw EIdSocketError(errno);
  Adopt(descriptor);
  length = sizeof local_;
  // The peer's address came with accept; a failure here leaves local_ zero.
  ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local_), &length);
}

}  // namespace pellark
