// TIdTCPServer: the TCP server component.
//
// Listens on its bindings (one, 0.0.0.0:DefaultPort, when none is given),
// accepts on a listener thread and serves every connection on a new peer
// thread from its thread manager, calling OnConnect, OnExecute (repeatedly)
// and OnDisconnect on that thread.
//
// Lifetime: the component lives in a std::shared_ptr and is created through
// Create(), which returns the owner's Handle.  Destroying the Handle is the
// component's destruction (deactivate, disconnect the remaining peers, wait
// for them a bounded time, close the bindings).  Peer threads hold their own
// references, so a peer thread still running when the Handle is gone keeps
// everything it uses alive until it ends.
//
// Threads: settings and events are written before activation and only read
// afterwards.  Active is an atomic flag read by any thread.  SetActive may be
// called from any thread; activations and deactivations are serialised by
// activationLock_, so concurrent deactivation requests run the teardown once
// (a request that comes while one runs waits for it and then finds the
// component inactive).  Lock order: activationLock_ may be held while taking
// bindingsLock_, peersLock_ or connectionsLock_; those three are never
// held together.  A connection's descriptorLock_ is taken under peersLock_
// (the disconnect closes every listed connection) and takes no lock itself.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Mutex.h"
#include "base/OwnedDescriptor.h"
#include "net/ConnectionLimits.h"
#include "net/InputBudget.h"
#include "net/ServerCounts.h"
#include "net/TIdPeerThread.h"
#include "net/TIdTCPServerConnection.h"
#include "net/TIdThreadMgr.h"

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
  // Listening already when it was given to the component (a service manager
  // holds the same socket): it is never reopened and never shut down, since
  // its listening queue outlives this process; it is only closed.
  bool Handed = false;
};

class TIdTCPServer : public std::enable_shared_from_this<TIdTCPServer> {
 public:
  static constexpr int kAcceptWait = 1000;   // ms, longest single wait of the listener
  static constexpr int kPollInterval = 250;  // ms, step of the wait for peer threads
  // Connections the kernel queues before the listener accepts them.  A burst
  // of connects larger than the queue makes the kernel drop handshakes, and
  // each dropped client waits a second or more before it tries again, so the
  // queue is as long as the system allows (net.core.somaxconn caps it).
  static constexpr int kListenBacklog = SOMAXCONN;
  // How long the listener pauses after an accept failure that is not about
  // the one connection (no descriptors, no memory): long enough not to spin,
  // short enough that service resumes at once when the shortage ends.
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
  // The cap on the connections held at once and the descriptor room kept
  // (net/ConnectionLimits.h); configured before activation.  A connection
  // it does not admit is closed at once: the client reads the end of the
  // stream, and the listener goes on.
  ConnectionLimits Limits;
  // A connection that sends nothing for this long is closed, as if its peer
  // had ended it (0: never).
  std::chrono::milliseconds IdleTimeout{0};
  // The memory the pending input of all connections together may hold
  // (0: no budget beyond each connection's own line bound); see InputBudget.
  std::size_t MaxPendingInput = 0;

  // Adds a listening endpoint; before activation only.
  void AddBinding(std::string ip, std::uint16_t port) EXCLUDES(bindingsLock_);
  // Adds a socket that listens already (see TIdSocketHandle::Handed); the
  // component owns it from here.  Before activation only.
  void AdoptBinding(OwnedDescriptor listening) EXCLUDES(bindingsLock_);
  // The port a binding listens on, as read back after binding.
  std::uint16_t BindingPort(std::size_t index) const EXCLUDES(bindingsLock_);

  bool Active() const noexcept { return active_.load(std::memory_order_acquire); }
  // true: activation (raises EIdInvalidSocket, EIdCouldNotBindSocket,
  // EIdSocketError or EThread; Active stays false).  false: deactivation,
  // which never fails.  Setting the value it already has does nothing.
  void SetActive(bool active) EXCLUDES(activationLock_);

  // The end of a server whose listening sockets outlive it (handed bindings,
  // which a service manager keeps across a restart).  The listener stops,
  // so connections not yet accepted wait in the listening queues for the
  // next server.  The connections in hand get `grace` to end by themselves;
  // then their reading is shut down, so each peer thread still answers the
  // lines it has received and ends.  Waits at most `limit` in all.  The
  // listener's end closes this process's descriptors of the bindings (the
  // service manager's stay); the component stays active for its owner to
  // release.
  void StopAndDrain(std::chrono::milliseconds grace, std::chrono::milliseconds limit)
      EXCLUDES(activationLock_);

  // The main loop's descriptors, whatever limit is set while serving: when
  // fewer are free below the limit in force than a cycle needs (the limit
  // was lowered under what is held), closes the newest connections whose
  // descriptors lie below it, as few as give the room back, and waits a
  // bounded time for their numbers to be free.  Main thread, before a
  // cycle's log work; cheap while the room is plainly there.
  void KeepDescriptorRoom() EXCLUDES(peersLock_);

  std::size_t PeerCount() const EXCLUDES(peersLock_);
  // Live connections (registered, not yet released).
  std::size_t ConnectionCount() const EXCLUDES(connectionsLock_);
  // Bytes of the pending-input budget in use (0 without a budget).
  std::size_t PendingInputInUse() const noexcept;
  // One snapshot of the component's counts: those of the connections that
  // have ended and of the live ones, taken together under connectionsLock_,
  // so a connection is counted once, live or ended.  Any thread; it costs a
  // walk over the live connections.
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
  // Stops every binding from listening (but a handed one) and wakes the
  // listener's wait; the descriptors stay for the listener's end step to
  // close.
  void ShutdownBindings() EXCLUDES(bindingsLock_);
  // Closes every open binding, last first.
  void CloseBindings() EXCLUDES(bindingsLock_);
  // The open listening sockets, as poll entries, into `waits` (reused), and
  // last the wake event.
  void CollectListening(std::vector<pollfd>& waits) const EXCLUDES(bindingsLock_);

  // Called on the listener thread for one pending connection.
  void AcceptConnection(int listeningDescriptor);

  void DisconnectPeers() EXCLUDES(peersLock_);
  void WaitForPeers() EXCLUDES(peersLock_);
  void AddPeer(TIdPeerThread& peer) EXCLUDES(peersLock_);
  void RemovePeer(TIdPeerThread& peer) EXCLUDES(peersLock_);

  // Registers `connection`, which holds a slot already.
  TIdTCPServerConnection* RegisterConnection(std::unique_ptr<TIdTCPServerConnection> connection)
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
  std::list<TIdPeerThread*> peers_ GUARDED_BY(peersLock_);
  // Set by a deactivation's disconnect: a peer listed after it is closed at
  // once, so no connection accepted during the teardown is served.
  bool disconnecting_ GUARDED_BY(peersLock_) = false;

  mutable Mutex connectionsLock_;
  std::unordered_map<TIdTCPServerConnection*, std::unique_ptr<TIdTCPServerConnection>> connections_
      GUARDED_BY(connectionsLock_);
  // The counts of the connections released so far (Closed[Cap] excepted).
  TIdServerCounts ended_ GUARDED_BY(connectionsLock_);

  // Listener thread only (written), any thread (read).
  OwnerCounter accepted_;
  OwnerCounter closedOverCap_;
};

}  // namespace pellark
