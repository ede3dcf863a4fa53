#include "net/TIdTCPServerConnection.h"

#include <utility>

#include "net/SocketOps.h"

namespace pellark {

int TIdTCPServerConnection::Accept(int listeningDescriptor, TIdListenerKind kind) {
  OwnedDescriptor socket = AcceptConnection(listeningDescriptor, kind);
  const int descriptor = socket.Get();
  number_.store(descriptor, std::memory_order_relaxed);
  Adopt(std::move(socket), kind);
  return descriptor;
}

}  // namespace pellark
