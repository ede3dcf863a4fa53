#include "net/TIdTCPServer.h"

#include <algorithm>
#include <chrono>

#include "net/IdExceptions.h"
#include "net/SocketOps.h"
#include "net/TIdListenerThread.h"

namespace pellark {

namespace {
// Adds what `connection` counted to `counts`.
void AddCounts(const TIdTCPConnection& connection, TIdServerCounts& counts) noexcept {
  counts.BytesReceived += connection.BytesReceived();
  counts.BytesSent += connection.BytesSent();
  for (std::size_t i = 0; i < kHandlerTallies; ++i) counts.Tallies[i] += connection.Tally(i).Get();
}

// Stops a listening socket and closes it.
void CloseListening(OwnedDescriptor& socket) noexcept {
  if (!socket) return;
  ShutdownSending(socket.Get());
  socket.Close();
}
}  // namespace

void TIdTCPServer::Handle::Reset() {
  if (server_) {
    server_->Release();
    server_.reset();
  }
}

TIdTCPServer::Handle TIdTCPServer::Create() {
  return Handle(std::make_shared<TIdTCPServer>(CreateKey{}));
}

TIdTCPServer::~TIdTCPServer() {
  // The last reference is gone: no listener and no peer thread is left, so
  // no connection either (each is released by its thread, or at once).
  CloseBindings();
}

void TIdTCPServer::AddBinding(std::string ip, std::uint16_t port, TIdListenerKind kind) {
  TIdSocketHandle binding;
  binding.Kind = kind;
  binding.IP = std::move(ip);
  binding.Port = port;
  MutexLock lock(bindingsLock_);
  bindings_.push_back(std::move(binding));
}

void TIdTCPServer::AddUnixBinding(std::string path, mode_t mode) {
  TIdSocketHandle binding;
  binding.Kind = TIdListenerKind::Unix;
  binding.Path = std::move(path);
  binding.Mode = mode;
  MutexLock lock(bindingsLock_);
  bindings_.push_back(std::move(binding));
}

void TIdTCPServer::AdoptBinding(OwnedDescriptor listening) {
  TIdSocketHandle binding;
  if (!IsListeningStreamSocket(listening.Get(), binding.Kind)) binding.Kind = TIdListenerKind::Tcp;
  if (binding.Kind == TIdListenerKind::Tcp)
    LocalEndpoint(listening.Get(), binding.IP, binding.Port);
  binding.Socket = std::move(listening);
  binding.Handed = true;
  MutexLock lock(bindingsLock_);
  bindings_.push_back(std::move(binding));
}

std::uint16_t TIdTCPServer::BindingPort(std::size_t index) const {
  MutexLock lock(bindingsLock_);
  return index < bindings_.size() ? bindings_[index].Port : 0;
}

std::size_t TIdTCPServer::PeerCount() const {
  MutexLock lock(peersLock_);
  return peerCount_;
}

std::size_t TIdTCPServer::ConnectionCount() const {
  MutexLock lock(connectionsLock_);
  return connectionCount_;
}

std::size_t TIdTCPServer::PendingInputInUse() const noexcept {
  return inputBudget_ ? inputBudget_->Used() : 0;
}

// The ended and the live connections are counted together under
// connectionsLock_, so a connection is counted once, live or ended.
TIdServerCounts TIdTCPServer::Counts() const {
  TIdServerCounts counts;
  {
    MutexLock lock(connectionsLock_);
    counts = ended_;
    for (const TIdTCPServerConnection* connection = connectionsHead_; connection != nullptr;
         connection = connection->registerNext_) {
      AddCounts(*connection, counts);
      ++counts.OpenBy[KindIndex(connection->Kind())];
    }
    // Held until released: a connection leaves the open ones in the same
    // step that counts it closed.
    counts.Open = connectionCount_;
    counts.AcceptedBy = registered_;
  }
  std::uint64_t overCap = 0;
  for (std::size_t kind = 0; kind < kListenerKinds; ++kind) {
    const std::uint64_t closed = closedOverCap_[kind].Get();  // read once: counted in both
    counts.AcceptedBy[kind] += closed;
    overCap += closed;
  }
  for (const std::uint64_t accepted : counts.AcceptedBy) counts.Accepted += accepted;
  counts.Closed[static_cast<std::size_t>(TIdCloseReason::Cap)] = overCap;
  counts.PendingInput = PendingInputInUse();
  counts.PendingInputBudget = inputBudget_ ? MaxPendingInput : 0;
  counts.ConnectionCap = Limits.Cap();
  counts.PeerThreads = PeerCount();
  return counts;
}

void TIdTCPServer::SetActive(bool active) {
  MutexLock lock(activationLock_);
  if (active == Active()) return;
  if (active) {
    Activate();
  } else {
    Deactivate();
  }
}

void TIdTCPServer::OpenBinding(TIdSocketHandle& binding) {
  CloseListening(binding.Socket);
  if (binding.Kind == TIdListenerKind::Unix) {
    binding.Socket = binding.File.Listen(binding.Path, binding.Mode, kListenBacklog);
  } else {
    binding.Socket = OpenListeningSocket(binding.IP, binding.Port, kListenBacklog);
  }
}

void TIdTCPServer::Activate() {
  {
    MutexLock lock(bindingsLock_);
    if (bindings_.empty()) {
      bindings_.emplace_back();
      bindings_.back().Port = DefaultPort;
    }
    // A failure leaves the sockets opened so far for the release to close.
    for (TIdSocketHandle& binding : bindings_) {
      if (!binding.Handed || !binding.Socket) OpenBinding(binding);
      // The listener only ever waits in its poll (TryAcceptConnection).
      if (!SetNonBlocking(binding.Socket.Get())) throw EIdSocketError(errno);
    }
    wake_ = OpenWakeEvent();
  }
  // A manager the component makes for itself is released with the
  // component: the peer threads, which use it, keep the component alive.
  if (!ThreadMgr) ThreadMgr = std::make_shared<TIdThreadMgrDefault>();
  if (MaxPendingInput > 0 && !inputBudget_) {
    inputBudget_ = std::make_unique<InputBudget>(MaxPendingInput);
  }
  ThreadMgr->SetThreadClass(&TIdPeerThread::Create);
  {
    MutexLock lock(peersLock_);
    disconnecting_ = false;
  }
  auto listener = std::make_shared<TIdListenerThread>(*this);
  listener->Start();
  listener_ = std::move(listener);
  active_.store(true, std::memory_order_release);
}

void TIdTCPServer::Deactivate() {
  if (listener_) listener_->Stop();
  ShutdownBindings();
  DisconnectPeers();
  WaitForPeers();
  if (listener_) listener_->TerminateAndWaitFor();
  listener_.reset();
  CloseBindings();
  active_.store(false, std::memory_order_release);
}

// New clients wait in the handed sockets' queues for the next server.
void TIdTCPServer::StopAndDrain(std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
  {
    MutexLock lock(activationLock_);
    if (!Active() || !listener_) return;
    listener_->Stop();
    {
      MutexLock bindingsLock(bindingsLock_);
      if (wake_) SignalWakeEvent(wake_.Get());
    }
    listener_->Join();
    listener_.reset();
  }
  const auto start = PeerDepartures::Clock::now();
  const auto gone = [this] { return ConnectionCount() == 0; };
  if (departures_.WaitUntil(gone, start + std::min(grace, limit)) || grace >= limit) return;
  {
    MutexLock lock(peersLock_);
    for (TIdPeerThread* peer = peersHead_; peer != nullptr; peer = peer->peerNext_) {
      peer->Connection()->NoteClose(TIdCloseReason::Shutdown);
      peer->Connection()->StopReading();
    }
  }
  departures_.WaitUntil(gone, start + limit);
}

void TIdTCPServer::Release() {
  {
    MutexLock lock(activationLock_);
    if (Active()) Deactivate();
  }
  DisconnectPeers();
  WaitForPeers();
  CloseBindings();
  // Connections still registered belong to peer threads that outlived the
  // wait; each releases its own when it ends, and the component's memory
  // stays until the last of them lets go of it.
}

void TIdTCPServer::CollectListening(std::vector<pollfd>& waits,
                                    std::vector<TIdListenerKind>& kinds) const {
  waits.clear();
  kinds.clear();
  MutexLock lock(bindingsLock_);
  for (const TIdSocketHandle& binding : bindings_) {
    if (!binding.Socket) continue;
    waits.push_back(pollfd{binding.Socket.Get(), POLLIN, 0});
    kinds.push_back(binding.Kind);
  }
  if (wake_) waits.push_back(pollfd{wake_.Get(), POLLIN, 0});
}

void TIdTCPServer::ShutdownBindings() {
  MutexLock lock(bindingsLock_);
  for (const TIdSocketHandle& binding : bindings_) {
    // Ends listening at once (new attempts are refused) and wakes the
    // listener's poll; the number itself is closed by the listener's end
    // step, so the listener never waits on a recycled descriptor.
    if (binding.Socket && !binding.Handed) StopListening(binding.Socket.Get());
  }
  if (wake_) SignalWakeEvent(wake_.Get());
}

void TIdTCPServer::CloseBindings() {
  MutexLock lock(bindingsLock_);
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    CloseListening(it->Socket);
    it->File.Remove();  // nothing listens there any more
  }
}

void TIdTCPServer::RemoveSocketFiles() {
  MutexLock lock(bindingsLock_);
  for (TIdSocketHandle& binding : bindings_) binding.File.Remove();
}

bool TIdTCPServer::AcceptConnection(int listeningDescriptor, TIdListenerKind kind) {
  int error = 0;
  OwnedDescriptor socket = TryAcceptConnection(listeningDescriptor, kind, error);
  // Nothing pending (another taker was first) or a failure of that one
  // connection: the listener goes on.  A failure of the process
  // (descriptors, memory) asks for its pause.
  if (!socket) return IsPerConnectionError(error);
  // Not admitted: closed as a connection closes (the client reads the end of
  // the stream); the listener goes on.
  if (!Limits.Admit(socket.Get())) {
    closedOverCap_[KindIndex(kind)].Add(1);
    TIdTCPServerConnection refused(inputBudget_.get());
    refused.Accepted(std::move(socket), kind);
    return true;  // over the cap: `refused` closes on leaving
  }
  auto accepted = std::make_unique<TIdTCPServerConnection>(inputBudget_.get());
  accepted->Accepted(std::move(socket), kind);
  accepted->HoldSlot(Limits.Slots());
  // Made here, handshaken on the connection's own thread.
  if (kind == TIdListenerKind::Tls) accepted->UseTls(Tls->NewSession(accepted->Number()));
  if (IdleTimeout.count() > 0) accepted->SetIdleTimeout(static_cast<int>(IdleTimeout.count()));
  TIdTCPServerConnection& connection = *accepted;
  RegisterConnection(std::move(accepted));
  std::shared_ptr<TIdPeerThread> peer;
  try {
    peer = std::static_pointer_cast<TIdPeerThread>(ThreadMgr->GetThread());
  } catch (const std::exception&) {
    // No thread to serve it: close it now rather than leave it open unserved,
    // and take the next one at once.  Each such turn consumes a queued
    // connection, so nothing spins; a pause here would leave every client
    // queued behind a thread shortage waiting 100 ms per connection ahead.
    connection.NoteClose(TIdCloseReason::ThreadLimit);
    ReleaseConnection(&connection);
    return true;
  }
  peer->Serve(shared_from_this(), &connection);
  AddPeer(*peer);
  peer->Start();
  return true;
}

void TIdTCPServer::DisconnectPeers() {
  MutexLock lock(peersLock_);
  disconnecting_ = true;
  for (TIdPeerThread* peer = peersHead_; peer != nullptr; peer = peer->peerNext_) {
    peer->Connection()->NoteClose(TIdCloseReason::Shutdown);
    peer->Connection()->CloseConnection();
  }
}

// Cheap while the room is plainly there (Shortfall walks nothing then).
void TIdTCPServer::KeepDescriptorRoom() {
  // A few rounds, each closing what is missing then waiting (bounded) until
  // the room is back or the connections closed for it are gone (their
  // owners close the numbers first): only then is closing more the fewest.
  constexpr int kRounds = 3;
  constexpr auto kRoundWait = std::chrono::seconds(2);
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t missing = Limits.Shortfall();
    if (missing == 0 || CloseNewestBelow(DescriptorLimitInForce(), missing) == 0) return;
    departures_.WaitUntil([this] { return !ClosingForRoom() || Limits.Shortfall() == 0; },
                          PeerDepartures::Clock::now() + kRoundWait);
  }
}

bool TIdTCPServer::ClosingForRoom() const {
  MutexLock lock(peersLock_);
  for (const TIdPeerThread* peer = peersHead_; peer != nullptr; peer = peer->peerNext_) {
    if (peer->Connection()->CloseReason() == TIdCloseReason::Descriptors) return true;
  }
  return false;
}

std::size_t TIdTCPServer::CloseNewestBelow(std::uint64_t limit, std::size_t count) {
  std::size_t closed = 0;
  MutexLock lock(peersLock_);
  for (TIdPeerThread* peer = peersTail_; peer != nullptr && closed < count;
       peer = peer->peerPrev_) {
    TIdTCPServerConnection& connection = *peer->Connection();
    // Not one closing already, nor one whose number lies at or above the
    // limit: closing it frees nothing the main loop could take.
    if (connection.CloseReason() != TIdCloseReason::ClientEnded ||
        static_cast<std::uint64_t>(connection.Number()) >= limit) {
      continue;
    }
    connection.NoteClose(TIdCloseReason::Descriptors);
    connection.CloseConnection();
    ++closed;
  }
  return closed;
}

// As long as TerminateWaitTime / kPollInterval polls of kPollInterval would
// take at most, and never less than one poll interval (the first poll comes
// after its pause); it ends as the last peer leaves, not at the next poll.
void TIdTCPServer::WaitForPeers() {
  const int polls = TerminateWaitTime / kPollInterval;
  if (polls <= 0) return;
  const auto start = PeerDepartures::Clock::now();
  const auto interval = std::chrono::milliseconds(kPollInterval);
  departures_.WaitUntil([] { return false; }, start + interval);
  departures_.WaitUntil([this] { return PeerCount() == 0; }, start + polls * interval);
}

void TIdTCPServer::AddPeer(TIdPeerThread& peer) {
  MutexLock lock(peersLock_);
  peer.peerPrev_ = peersTail_;
  peer.peerNext_ = nullptr;
  (peersTail_ != nullptr ? peersTail_->peerNext_ : peersHead_) = &peer;
  peersTail_ = &peer;
  ++peerCount_;
  if (disconnecting_) {
    peer.Connection()->NoteClose(TIdCloseReason::Shutdown);
    peer.Connection()->CloseConnection();
  }
}

void TIdTCPServer::RemovePeer(TIdPeerThread& peer) {
  MutexLock lock(peersLock_);
  (peer.peerPrev_ != nullptr ? peer.peerPrev_->peerNext_ : peersHead_) = peer.peerNext_;
  (peer.peerNext_ != nullptr ? peer.peerNext_->peerPrev_ : peersTail_) = peer.peerPrev_;
  peer.peerPrev_ = peer.peerNext_ = nullptr;
  --peerCount_;
}

void TIdTCPServer::RegisterConnection(std::unique_ptr<TIdTCPServerConnection> owned) noexcept {
  TIdTCPServerConnection& connection = *owned.release();  // released in ReleaseConnection
  MutexLock lock(connectionsLock_);
  connection.registered_ = true;
  connection.registerPrev_ = nullptr;
  connection.registerNext_ = connectionsHead_;
  if (connectionsHead_ != nullptr) connectionsHead_->registerPrev_ = &connection;
  connectionsHead_ = &connection;
  ++connectionCount_;
  ++registered_[KindIndex(connection.Kind())];
}

void TIdTCPServer::ReleaseConnection(TIdTCPServerConnection* connection) {
  {
    MutexLock lock(connectionsLock_);
    if (!connection->registered_) return;
    connection->registered_ = false;
    (connection->registerPrev_ != nullptr ? connection->registerPrev_->registerNext_
                                          : connectionsHead_) = connection->registerNext_;
    if (connection->registerNext_ != nullptr) {
      connection->registerNext_->registerPrev_ = connection->registerPrev_;
    }
    --connectionCount_;
    AddCounts(*connection, ended_);
    ++ended_.Closed[static_cast<std::size_t>(connection->CloseReason())];
  }
  {
    // Destroyed outside the lock: closing a socket may take a moment.
    const std::unique_ptr<TIdTCPServerConnection> owned(connection);
  }
  departures_.Signal();
}

}  // namespace pellark
