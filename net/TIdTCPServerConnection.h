// TIdTCPServerConnection: the connection object of one accepted socket.
//
// Made by the listener thread, owned by the server component (its register
// of connections), used and released by the connection's peer thread.
#pragma once

#include <netinet/in.h>

#include "net/TIdTCPConnection.h"

namespace pellark {

class TIdTCPServer;

class TIdTCPServerConnection : public TIdTCPConnection {
 public:
  explicit TIdTCPServerConnection(TIdTCPServer* owner) noexcept : owner_(owner) {}

  // Accepts one pending connection of `listeningDescriptor` (close-on-exec)
  // and records both ends' addresses.  Raises EIdSocketError.
  void Accept(int listeningDescriptor);

  TIdTCPServer* Owner() const noexcept { return owner_; }
  const sockaddr_in& LocalAddress() const noexcept { return local_; }
  const sockaddr_in& PeerAddress() const noexcept { return peer_; }

 private:
  TIdTCPServer* const owner_;
  sockaddr_in local_{};
  sockaddr_in peer_{};
};

}  // namespace pellark
