// TIdListenerThread: the accept thread of a TIdTCPServer, which owns it and
// stops and joins it.  Waits at most kAcceptWait ms at a time, gives each
// pending connection a new peer thread, closes the bindings at its end.
// Only a stop ends it: a failed accept costs that one connection.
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
  // Waits kAcceptBackoff, or until the listener is stopped.
  void Pause();

  TIdTCPServer& server_;
  // Listener thread only; kept to spare an allocation per wait.
  std::vector<pollfd> waits_;
  std::vector<TIdListenerKind> kinds_;  // of each listening socket in waits_
};

}  // namespace pellark
