// TIdListenerThread: the accept thread of a TIdTCPServer.
//
// Work step: wait at most kAcceptWait ms for a pending connection on any
// binding (or the component's wake event, which ends the wait once the
// listener is stopped), then accept each one into a new connection served
// by a new peer thread.  End step: close the bindings.  Only a stop request ends it: a
// failed accept or a peer thread that cannot be made costs that one
// connection, never the listener.  Owned by its component, which stops and
// joins it before letting it go.
#pragma once

#include <poll.h>

#include <vector>

#include "net/ListenerKind.h"
#include "net/TIdThread.h"

namespace pellark {

class TIdTCPServer;

class TIdListenerThread : public TIdThread {
 public:
  explicit TIdListenerThread(TIdTCPServer& server) : server_(server) {}

 protected:
  void Run() override;
  void AfterRun() override;

 private:
  TIdTCPServer& server_;
  // Listener thread only; kept to spare an allocation per wait.
  std::vector<pollfd> waits_;
  std::vector<TIdListenerKind> kinds_;  // of each listening socket in waits_
};

}  // namespace pellark
