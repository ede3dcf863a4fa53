#include "net/TIdTCPServerConnection.h"

#include "net/SocketOps.h"

namespace pellark {

void TIdTCPServerConnection::Accept(int listeningDescriptor) {
  Adopt(AcceptConnection(listeningDescriptor));
}

}  // namespace pellark
