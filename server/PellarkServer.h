// TPellarkServer: the daemon's command server on TCP port 9300.
//
// Constructing it configures a TIdTCPServer on 0.0.0.0:9300 (or what the
// settings name, a Unix socket among them, or the listening sockets it is
// handed) with a TIdThreadMgrDefault and activates
// it; the constructor returns only once the server listens with its listener thread running, and
// raises (leaving no socket open and no thread running) when it cannot.  Every connection is served
// on its own thread by TCPServerExecute, the command protocol:
//
//   "test"      console line "Test command received", then reply "indeed"
//   "shutdown"  reply "Shutting down", console line "Server is shutting
//               down", then the server is deactivated on the same thread
//               (from a peer the settings' ShutdownRule lets stop it: by
//               default any peer)
//   any other line is read and ignored.
//
// The main thread creates the object, reads TCPServer->Active() once per
// cycle and destroys it; destruction releases TCPServer (deactivating it if
// still active), then ThreadManager.
//
// The handlers keep no state and use nothing of the object: a connection
// thread reaches its server through AThread.  They are therefore bound as
// plain functions, so a connection thread that outlives the object (the
// destruction's wait is bounded) never touches freed memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/OwnedDescriptor.h"

#include "net/TIdTCPServer.h"
#include "net/TIdThreadMgr.h"
#include "server/PellarkSettings.h"

namespace pellark {

class TPellarkServer {
 public:
  static constexpr std::uint16_t kPort = 9300;
  static constexpr int kTerminateWaitTime = 5000;  // ms

  // Raises EIdCouldNotBindSocket, EIdInvalidSocket, EIdSocketError, EThread,
  // or ETlsError (a TLS file that cannot be used, named).
  // Default settings: exactly the server above.  `listening`: sockets that
  // listen already (handed over by a service manager), served instead of
  // the settings' TCP bindings and beside its Unix socket and TLS listener.
  explicit TPellarkServer(const TPellarkSettings& settings = {},
                          std::vector<TListeningSocket> listening = {});
  ~TPellarkServer();

  TPellarkServer(const TPellarkServer&) = delete;
  TPellarkServer& operator=(const TPellarkServer&) = delete;

  // Reads the TLS files again (SIGHUP; at a heartbeat `onlyWhenChanged`):
  // nothing when the next TLS clients get them (or there is no TLS listener,
  // or no file changed), else why not; the old ones stay in use then.  Main
  // thread.
  std::optional<std::string> ReloadTls(bool onlyWhenChanged = false);

  // Public: the main loop reads TCPServer->Active().
  TIdTCPServer::Handle TCPServer;
  std::shared_ptr<TIdThreadMgrDefault> ThreadManager;

  // The event handlers (OnExecute, OnConnect, OnDisconnect, OnStatus).
  static void TCPServerExecute(TIdPeerThread& AThread);
  // OnExecute under a shutdown rule other than Any, or with the settings'
  // OnShutdown hook (`onShutdown`, called once "shutdown" is answered).
  static void TCPServerExecuteGuarded(
      TIdPeerThread& AThread, ShutdownRule rule,
      const std::function<void(const std::string&)>& onShutdown = {});
  static void TCPServerConnect(TIdPeerThread& AThread);
  static void TCPServerDisconnect(TIdPeerThread& AThread);
  static void TCPServerStatus(void* axSender, TIdStatus axStatus, const std::string& asStatusText);
};

}  // namespace pellark
