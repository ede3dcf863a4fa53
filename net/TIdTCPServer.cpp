#include "net/TIdTCPServer.h"

#include <algorithm>
#include <chrono>

#include "net/IdExceptions.h"
#include "net/SocketOps.h"
#include "net/TIdListenerThread.h"

namespace pellark {

namespace {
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

void TIdTCPServer::AdoptBinding(OwnedDescriptor listening, bool overTls) {
  TIdSocketHandle binding;
  if (!IsListeningStreamSocket(listening.Get(), binding.Kind)) binding.Kind = TIdListenerKind::Tcp;
  if (binding.Kind == TIdListenerKind::Tcp) {
    LocalEndpoint(listening.Get(), binding.IP, binding.Port);
    if (overTls) binding.Kind = TIdListenerKind::Tls;
  }
  binding.Socket = std::move(listening);
  binding.Handed = true;
  MutexLock lock(bindingsLock_);
  bindings_.push_back(std::move(binding));
}

std::uint16_t TIdTCPServer::BindingPort(std::size_t index) const {
  MutexLock lock(bindingsLock_);
  return index < bindings_.size() ? bindings_[index].Port : 0;
}

std::size_t TIdTCPServer::PendingInputInUse() const noexcept {
  return inputBudget_ ? inputBudget_->Used() : 0;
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
    for (TIdPeerThread& peer : peers_) {
      peer.Connection()->NoteClose(TIdCloseReason::Shutdown);
      peer.Connection()->StopReading();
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

}  // namespace pellark
