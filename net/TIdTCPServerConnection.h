// TIdTCPServerConnection: the connection object of one accepted socket.
//
// Made by the listener thread, owned by the server component (its register
// of connections), used and released by the connection's peer thread.
#pragma once

#include <atomic>
#include <utility>

#include "net/IntrusiveList.h"
#include "net/TIdTCPConnection.h"

namespace pellark {

class TIdTCPServer;

class TIdTCPServerConnection : public TIdTCPConnection {
 public:
  // `budget`: the component's budget for pending input (optional).
  explicit TIdTCPServerConnection(InputBudget* budget = nullptr) noexcept
      : TIdTCPConnection(-1, kMaxLineLength, budget) {}

  // Takes a socket accepted from a listener of `kind` (TryAcceptConnection
  // in net/SocketOps.h).
  void Accepted(OwnedDescriptor socket, TIdListenerKind kind) noexcept {
    number_.store(socket.Get(), std::memory_order_relaxed);
    Adopt(std::move(socket), kind);
  }
  // The accepted socket's descriptor number (-1 before); it stays recorded
  // after the close.  Any thread.
  int Number() const noexcept { return number_.load(std::memory_order_relaxed); }

 private:
  friend class TIdTCPServer;  // for the register's fields below

  std::atomic<int> number_{-1};
  // The connection's place in the component's register, guarded by its
  // connectionsLock_ (in the connection itself: no memory of its own).
  IntrusiveLink<TIdTCPServerConnection> registerLink_;
};

}  // namespace pellark
