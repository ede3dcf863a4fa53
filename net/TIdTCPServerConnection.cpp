#include "net/TIdTCPServerConnection.h"

#include <utility>

#include "net/SocketOps.h"

namespace pellark {

int TIdTCPServerConnection::Accept(int listeningDescriptor) {
  OwnedDescriptor socket = AcceptConnection(listeningDescriptor);
  const int descriptor = socket.Get();
  Adopt(std::move(socket));
  return descriptor;
}

}  // namespace pellark
