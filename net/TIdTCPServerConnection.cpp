/*
 * Hands an accepted socket to its connection, keeping the descriptor number readable after the
 * close.
 */
#include "net/TIdTCPServerConnection.h"

#include <utility>

#include "net/SocketOps.h"

namespace pellark {

int TIdTCPServerConnection::Accept(int listeningDescriptor, TIdListenerKind kind) {
  OwnedDescriptor socket = AcceptConnection(listeningDescriptor, kind);
  // Read before the move gives the socket away.
  const int descriptor = socket.Get();
  Accepted(std::move(socket), kind);
  return descriptor;
}

void TIdTCPServerConnection::Accepted(OwnedDescriptor socket, TIdListenerKind kind) noexcept {
  // Stored first, since the move into Adopt gives up `socket`.
  number_.store(socket.Get(), std::memory_order_relaxed);
  Adopt(std::move(socket), kind);
}

}  // namespace pellark
