/*
 * Accepts one connection, recording its descriptor's number apart from the socket's ownership.
 */
#include "net/TIdTCPServerConnection.h"

#include <utility>

#include "net/SocketOps.h"

namespace pellark {

int TIdTCPServerConnection::Accept(int listeningDescriptor) {
  OwnedDescriptor socket = AcceptConnection(listeningDescriptor);
  // Read before the move below gives `socket` away.
  const int descriptor = socket.Get();
  number_.store(descriptor, std::memory_order_relaxed);
  Adopt(std::move(socket));
  return descriptor;
}

}  // namespace pellark
