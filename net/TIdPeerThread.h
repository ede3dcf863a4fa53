// TIdPeerThread: the thread of one accepted connection: a TLS connection's
// handshake (bounded by the server's HandshakeTimeout), OnConnect, OnExecute
// until the connection ends, OnDisconnect, then it leaves the component and
// releases itself.  It keeps its component alive while it runs, and a
// thread found in the peer list always still has its connection.
#pragma once

#include <memory>
#include <utility>

#include "net/TIdThread.h"

namespace pellark {

class TIdTCPServer;
class TIdTCPServerConnection;

class TIdPeerThread : public TIdThread {
 public:
  // The thread class handed to the thread manager.
  static std::shared_ptr<TIdThread> Create();

  // Before Start, by the listener: the component and the connection.
  void Serve(std::shared_ptr<TIdTCPServer> server, TIdTCPServerConnection* connection) noexcept {
    server_ = std::move(server);
    connection_ = connection;
  }

  // Null after the end step.
  TIdTCPServerConnection* Connection() const noexcept { return connection_; }
  // The component the thread belongs to (its connection's owner).
  TIdTCPServer& Server() const noexcept { return *server_; }

 protected:
  void BeforeRun() override;
  void Run() override;
  void AfterRun() override;

 private:
  friend class TIdTCPServer;  // for the links below

  std::shared_ptr<TIdTCPServer> server_;
  TIdTCPServerConnection* connection_ = nullptr;
  // The thread's place in the server's peer list, guarded by that list's
  // lock and kept by the server.
  IntrusiveLink<TIdPeerThread> peerLink_;
};

}  // namespace pellark
