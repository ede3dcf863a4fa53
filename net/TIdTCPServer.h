// TIdTCPServer: the server component: listens on its bindings (TCP, or Unix
// stream sockets at a path), accepts on a listener thread, serves each
// connection on a new peer thread.  The owner's Handle is its life;
// settings before activation, SetActive from any thread.  Lock order:
// activationLock_ before one of bindingsLock_, peersLock_,
// connectionsLock_; a connection's descriptorLock_ under peersLock_.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/OwnedDescriptor.h"
#include "net/ConnectionLimits.h"
#include "net/InputBudget.h"
#include "net/IntrusiveList.h"
#include "net/ListenerKind.h"
#include "net/PeerDepartures.h"
#include "net/ServerCounts.h"
#include "net/TIdPeerThread.h"
#include "net/TIdTCPServerConnection.h"
#include "net/TIdThreadMgr.h"
#include "net/TIdTlsContext.h"
#include "net/UnixSocketFile.h"

namespace pellark {

class TIdListenerThread;

using TIdServerThreadEvent = std::function<void(TIdPeerThread& AThread)>;
enum class TIdStatus { Connected, Disconnected, Text };
using TIdStatusEvent =
    std::function<void(void* axSender, TIdStatus axStatus, const std::string& asStatusText)>;

// One listening endpoint.  An empty address means any address.
struct TIdSocketHandle {
  std::string IP;
  std::uint16_t Port = 0;
  OwnedDescriptor Socket;  // guarded by the component's bindingsLock_
  TIdListenerKind Kind = TIdListenerKind::Tcp;
  // A Unix binding's path and file mode; its file while it is bound (one
  // handed over has none: the service manager made it and removes it).
  std::string Path;
  mode_t Mode = 0;
  UnixSocketFile File;
  // Listening already when it was given to the component (a service manager
  // holds the same socket): it is never reopened and never shut down, since
  // its listening queue outlives this process; it is only closed.
  bool Handed = false;
};

class TIdTCPServer : public std::enable_shared_from_this<TIdTCPServer> {
 public:
  static constexpr int kAcceptWait = 1000;   // ms, longest single wait of the listener
  static constexpr int kPollInterval = 250;  // ms, step of the wait for peer threads
  // As long as the system allows: a dropped handshake costs a second or more.
  static constexpr int kListenBacklog = SOMAXCONN;
  // The listener's pause after an accept failure of the process (no
  // descriptors, no memory); a stop ends it.
  static constexpr std::chrono::milliseconds kAcceptBackoff{100};

  // The owner's reference: its destruction is the component's destruction.
  class Handle {
   public:
    Handle() = default;
    explicit Handle(std::shared_ptr<TIdTCPServer> server) noexcept : server_(std::move(server)) {}
    ~Handle() { Reset(); }
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&& other) noexcept {
      Reset();
      server_ = std::move(other.server_);
      return *this;
    }
    TIdTCPServer* operator->() const noexcept { return server_.get(); }
    TIdTCPServer& operator*() const noexcept { return *server_; }
    explicit operator bool() const noexcept { return server_ != nullptr; }
    void Reset();

   private:
    std::shared_ptr<TIdTCPServer> server_;
  };

  static Handle Create();

 private:
  struct CreateKey {
    explicit CreateKey() = default;
  };

 public:
  // Public for make_shared; only Create can name the key.
  explicit TIdTCPServer(CreateKey) {}
  ~TIdTCPServer();

  TIdTCPServer(const TIdTCPServer&) = delete;
  TIdTCPServer& operator=(const TIdTCPServer&) = delete;

  // Settings, written before activation.
  std::uint16_t DefaultPort = 0;
  int TerminateWaitTime = 5000;  // ms
  std::shared_ptr<TIdThreadMgr> ThreadMgr;
  TIdServerThreadEvent OnExecute;
  TIdServerThreadEvent OnConnect;
  TIdServerThreadEvent OnDisconnect;
  TIdStatusEvent OnStatus;  // never raised
  // The cap and the descriptor room kept (net/ConnectionLimits.h); a
  // connection not admitted is closed at once.
  ConnectionLimits Limits;
  // A connection that sends nothing for this long is closed, as if its peer
  // had ended it (0: never).
  std::chrono::milliseconds IdleTimeout{0};
  // The memory the pending input of all connections together may hold
  // (0: no budget beyond each connection's own line bound); see InputBudget.
  std::size_t MaxPendingInput = 0;

  // What the TLS bindings' sessions are made with (set before activation
  // when there is a TLS binding), and the time a handshake may take.
  std::shared_ptr<TIdTlsContext> Tls;
  std::chrono::milliseconds HandshakeTimeout{10000};

  // Adds a listening endpoint, TCP or (`kind` Tls) a TLS listener served
  // through Tls; before activation only.
  void AddBinding(std::string ip, std::uint16_t port, TIdListenerKind kind = TIdListenerKind::Tcp)
      EXCLUDES(bindingsLock_);
  // Adds a Unix stream socket at `path` with file mode `mode`
  // (UnixSocketFile: made without following links, a stale socket
  // replaced, anything else refused); before activation only.  Its file is
  // removed when the binding closes, or at RemoveSocketFiles.
  void AddUnixBinding(std::string path, mode_t mode) EXCLUDES(bindingsLock_);
  // Adds a socket that listens already (see TIdSocketHandle::Handed), TCP
  // or Unix, or (`overTls`) a TCP socket whose connections are served
  // through Tls; the component owns it from here.  Before activation only.
  void AdoptBinding(OwnedDescriptor listening, bool overTls = false) EXCLUDES(bindingsLock_);
  // Removes the files of the Unix bindings made here (those still holding
  // the socket bound), also while they listen: for an end that leaves the
  // component as it is.  Any thread; never fails.
  void RemoveSocketFiles() EXCLUDES(bindingsLock_);
  // The port a binding listens on, as read back after binding.
  std::uint16_t BindingPort(std::size_t index) const EXCLUDES(bindingsLock_);

  bool Active() const noexcept { return active_.load(std::memory_order_acquire); }
  // true: activation (raises EIdInvalidSocket, EIdCouldNotBindSocket,
  // EIdSocketError or EThread; Active stays false).  false: deactivation,
  // which never fails.  Setting the value it already has does nothing.
  void SetActive(bool active) EXCLUDES(activationLock_);

  // The end of a server whose handed bindings outlive it: the listener
  // stops, the connections get `grace` to end, then stop reading (each
  // answers what it has received); at most `limit`.  Stays active.
  void StopAndDrain(std::chrono::milliseconds grace, std::chrono::milliseconds limit)
      EXCLUDES(activationLock_);

  // Closes the newest connections below the descriptor limit in force, as
  // few as give a main-loop cycle its room (Limits.Shortfall), and waits
  // (bounded) for their numbers.  Main thread.
  void KeepDescriptorRoom() EXCLUDES(peersLock_);

  std::size_t PeerCount() const EXCLUDES(peersLock_);
  // Live connections (registered, not yet released).
  std::size_t ConnectionCount() const EXCLUDES(connectionsLock_);
  // Bytes of the pending-input budget in use (0 without a budget).
  std::size_t PendingInputInUse() const noexcept;
  // One consistent snapshot of the counts (Accepted is Open plus every
  // Closed); any thread, a walk over the live connections.
  TIdServerCounts Counts() const EXCLUDES(connectionsLock_, peersLock_);

 private:
  friend class TIdListenerThread;
  friend class TIdPeerThread;

  void Activate() REQUIRES(activationLock_);
  void Deactivate() REQUIRES(activationLock_);
  // The component's destruction, run once by the Handle.
  void Release() EXCLUDES(activationLock_);

  // Opens, binds and listens one binding.  Raises.
  void OpenBinding(TIdSocketHandle& binding);
  // Stops the bindings listening (not a handed one) and wakes the listener;
  // its end step closes them.
  void ShutdownBindings() EXCLUDES(bindingsLock_);
  // Closes every open binding, last first.
  void CloseBindings() EXCLUDES(bindingsLock_);
  // The open listening sockets, as poll entries, into `waits` (reused), and
  // last the wake event; the kind of each socket into `kinds`.
  void CollectListening(std::vector<pollfd>& waits, std::vector<TIdListenerKind>& kinds) const
      EXCLUDES(bindingsLock_);

  // Called on the listener thread for a listening socket polled readable:
  // takes its connection, if one is still pending.  false after a failure
  // of the process (descriptors, memory): the listener pauses then.
  bool AcceptConnection(int listeningDescriptor, TIdListenerKind kind);

  void DisconnectPeers() EXCLUDES(peersLock_);
  void WaitForPeers() EXCLUDES(peersLock_);
  // Closes up to `count` of the newest open connections whose descriptors
  // lie below `limit`; returns how many.
  std::size_t CloseNewestBelow(std::uint64_t limit, std::size_t count) EXCLUDES(peersLock_);
  // Whether a connection closed for room is still listed.
  bool ClosingForRoom() const EXCLUDES(peersLock_);
  void AddPeer(TIdPeerThread& peer) EXCLUDES(peersLock_);
  void RemovePeer(TIdPeerThread& peer) EXCLUDES(peersLock_);

  // Registers `connection`, which holds a slot already; the register owns
  // it from here.
  void RegisterConnection(std::unique_ptr<TIdTCPServerConnection> connection) noexcept
      EXCLUDES(connectionsLock_);
  // Unregisters and destroys `connection`, which closes its socket.
  void ReleaseConnection(TIdTCPServerConnection* connection) EXCLUDES(connectionsLock_);

  std::atomic<bool> active_{false};
  // Made at the first activation from MaxPendingInput; connections refer to
  // it, and the peer threads keep the component (and so it) alive.
  std::unique_ptr<InputBudget> inputBudget_;

  Mutex activationLock_;
  std::shared_ptr<TIdListenerThread> listener_ GUARDED_BY(activationLock_);

  mutable Mutex bindingsLock_;
  std::vector<TIdSocketHandle> bindings_ GUARDED_BY(bindingsLock_);
  // Readable once the listener is to stop: a handed binding cannot be shut
  // down to wake it.  Made anew at each activation.
  OwnedDescriptor wake_ GUARDED_BY(bindingsLock_);

  mutable Mutex peersLock_;
  // Oldest first, linked through the threads themselves (no memory of its
  // own per connection).
  IntrusiveList<TIdPeerThread, &TIdPeerThread::peerLink_> peers_ GUARDED_BY(peersLock_);
  // Set by a deactivation's disconnect: a peer listed after it is closed at
  // once, so no connection accepted during the teardown is served.
  bool disconnecting_ GUARDED_BY(peersLock_) = false;

  // Signalled as each connection is released (its peer has left the list
  // just before): the stop, the drain and the room wait on it.
  PeerDepartures departures_;

  mutable Mutex connectionsLock_;
  // Newest first, linked through the connections themselves.
  IntrusiveList<TIdTCPServerConnection, &TIdTCPServerConnection::registerLink_> connections_
      GUARDED_BY(connectionsLock_);
  // The counts of the connections released so far (Closed[Cap] excepted),
  // and of those ever registered.
  TIdServerCounts ended_ GUARDED_BY(connectionsLock_);
  std::array<std::uint64_t, kListenerKinds> registered_ GUARDED_BY(connectionsLock_){};

  // Listener thread only (written), any thread (read): connections closed
  // over the cap, never registered, by listener kind.
  std::array<OwnerCounter, kListenerKinds> closedOverCap_;
};

}  // namespace pellark
