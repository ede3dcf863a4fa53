// TIdTCPConnection's socket-call bracket, shared by its sources (the
// connection's own, its receives): not a header for anyone else.
#pragma once

#include "net/TIdTCPConnection.h"

namespace pellark {

// The owner's bracket around its socket calls.  The descriptor and the
// closed flag change together under descriptorLock_, and the number is
// released only when no call of the owner can still be using it: a close
// while the owner is outside a bracket closes at once; one while it is inside
// shuts the socket down in both directions (that wakes a waiting poll, recv
// or send, and the peer reads the end of the stream after every byte already
// sent) and leaves the close() of the number to the bracket's end.  So no
// socket call is ever made with a number that may belong to another
// connection by then.  Empty (and false) when the connection was closed
// already.
class TIdTCPConnection::SocketCall {
 public:
  explicit SocketCall(TIdTCPConnection& connection)
      : connection_(connection), descriptor_(connection.EnterCall()) {}
  ~SocketCall() {
    if (descriptor_ >= 0) connection_.LeaveCall();
  }
  SocketCall(const SocketCall&) = delete;
  SocketCall& operator=(const SocketCall&) = delete;

  explicit operator bool() const noexcept { return descriptor_ >= 0; }
  int Descriptor() const noexcept { return descriptor_; }

 private:
  TIdTCPConnection& connection_;
  const int descriptor_;
};

}  // namespace pellark
