// TIdPeerThread: the thread of one accepted connection.
//
// Start step: a TLS connection's handshake (bounded by the server's
// HandshakeTimeout; a failure ends the thread), then OnConnect.  Work step: OnExecute, then the
// exception filter (socket errors 103 and 104 close the connection and are consumed, every other
// socket error and EIdClosedSocket is consumed, anything else ends the thread), then a stop once
// the connection is no longer open.  End step: OnDisconnect, take back by the thread manager (the
// thread becomes free-on-end), leave the server's peer list, release the connection.
//
// Ownership: the thread holds a reference to its server component for its
// whole life, so the component, its peer list, its register of connections,
// its thread manager and its event handlers outlive every peer thread, even
// one still running when the component's owner has let it go (the owner's
// bounded wait ran out).  The connection belongs to the component's register
// and is released by this thread only after it has left the peer list, so a
// thread found in the list always still has its connection.
#pragma once

#include <list>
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

  // Before Start: the component the thread serves `connection` for (the
  // listener's one call).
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
  friend class TIdTCPServer;  // for peerSlot_

  std::shared_ptr<TIdTCPServer> server_;
  TIdTCPServerConnection* connection_ = nullptr;
  // The thread's place in the server's peer list, guarded by that list's
  // lock and kept by the server.
  std::list<TIdPeerThread*>::iterator peerSlot_;
};

}  // namespace pellark
