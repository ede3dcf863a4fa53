#include "net/TIdTCPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "net/IdExceptions.h"
#include "net/TIdListenerThread.h"

namespace pellark {

namespace {

// Accept errors that concern only the connection being accepted.
bool IsPerConnectionError(int error) {
  switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

void CloseSocket(int descriptor) {
  ::shutdown(descriptor, SHUT_WR);
  ::close(descriptor);
}

}  // namespace

void TIdTCPServer::Handle::Reset() {
  if (server_) {
    server_->Release();
    server_.reset();
  }
}

TIdTCPServer::Handle TIdTCPServer::Create() {
  return Handle(std::shared_ptr<TIdTCPServer>(new TIdTCPServer()));
}

TIdTCPServer::~TIdTCPServer() {
  // The last reference is gone: no listener and no peer thread is left.
  CloseBindings();
}

void TIdTCPServer::AddBinding(std::string ip, std::uint16_t port) {
  MutexLock lock(bindingsLock_);
  bindings_.push_back(TIdSocketHandle{std::move(ip), port, -1});
}

std::uint16_t TIdTCPServer::BindingPort(std::size_t index) const {
  MutexLock lock(bindingsLock_);
  return index < bindings_.size() ? bindings_[index].Port : 0;
}

std::size_t TIdTCPServer::PeerCount() const {
  MutexLock lock(peersLock_);
  return peers_.size();
}

std::size_t TIdTCPServer::ConnectionCount() const {
  MutexLock lock(connectionsLock_);
  return connections_.size();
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
  if (binding.Descriptor >= 0) {
    CloseSocket(binding.Descriptor);
    binding.Descriptor = -1;
  }
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) throw EIdInvalidSocket();
  binding.Descriptor = descriptor;

  const int one = 1;
  if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw EIdSocketError(errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(binding.Port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!binding.IP.empty() && ::inet_pton(AF_INET, binding.IP.c_str(), &address.sin_addr) != 1) {
    throw EIdSocketError(EINVAL);
  }
  if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EADDRINUSE) throw EIdCouldNotBindSocket();
    throw EIdSocketError(errno);
  }
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw EIdSocketError(errno);
  }
  binding.Port = ntohs(address.sin_port);
  if (::listen(descriptor, kListenBacklog) != 0) throw EIdSocketError(errno);
}

void TIdTCPServer::Activate() {
  {
    MutexLock lock(bindingsLock_);
    if (bindings_.empty()) bindings_.push_back(TIdSocketHandle{"", DefaultPort, -1});
    // A failure leaves the sockets opened so far for the release to close.
    for (TIdSocketHandle& binding : bindings_) OpenBinding(binding);
  }
  // A manager the component makes for itself is released with the
  // component: the peer threads, which use it, keep the component alive.
  if (!ThreadMgr) ThreadMgr = std::make_shared<TIdThreadMgrDefault>();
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
  listener_->Stop();
  ShutdownBindings();
  DisconnectPeers();
  WaitForPeers();
  listener_->TerminateAndWaitFor();
  listener_.reset();
  CloseBindings();
  active_.store(false, std::memory_order_release);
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

void TIdTCPServer::CollectListening(std::vector<pollfd>& waits) const {
  waits.clear();
  MutexLock lock(bindingsLock_);
  for (const TIdSocketHandle& binding : bindings_) {
    if (binding.Descriptor >= 0) waits.push_back(pollfd{binding.Descriptor, POLLIN, 0});
  }
}

void TIdTCPServer::ShutdownBindings() {
  MutexLock lock(bindingsLock_);
  for (const TIdSocketHandle& binding : bindings_) {
    // Ends listening at once (new attempts are refused) and wakes the
    // listener's poll; the number itself is closed by the listener's end
    // step, so the listener never waits on a recycled descriptor.
    if (binding.Descriptor >= 0) ::shutdown(binding.Descriptor, SHUT_RDWR);
  }
}

void TIdTCPServer::CloseBindings() {
  MutexLock lock(bindingsLock_);
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (it->Descriptor >= 0) {
      CloseSocket(it->Descriptor);
      it->Descriptor = -1;
    }
  }
}

void TIdTCPServer::AcceptConnection(int listeningDescriptor) {
  auto accepted = std::make_unique<TIdTCPServerConnection>();
  try {
    accepted->Accept(listeningDescriptor);
  } catch (const EIdSocketError& error) {
    if (!IsPerConnectionError(error.LastError())) std::this_thread::sleep_for(kAcceptBackoff);
    return;
  }
  TIdTCPServerConnection* connection = RegisterConnection(std::move(accepted));
  std::shared_ptr<TIdPeerThread> peer;
  try {
    peer = std::static_pointer_cast<TIdPeerThread>(ThreadMgr->GetThread());
  } catch (const std::exception&) {
    // No thread to serve it: close it now rather than leave it open unserved.
    ReleaseConnection(connection);
    std::this_thread::sleep_for(kAcceptBackoff);
    return;
  }
  peer->server_ = shared_from_this();
  peer->connection_ = connection;
  AddPeer(*peer);
  peer->Start();
}

void TIdTCPServer::DisconnectPeers() {
  MutexLock lock(peersLock_);
  disconnecting_ = true;
  for (TIdPeerThread* peer : peers_) peer->Connection()->CloseConnection();
}

void TIdTCPServer::WaitForPeers() {
  const int polls = TerminateWaitTime / kPollInterval;
  for (int i = 0; i < polls; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollInterval));
    MutexLock lock(peersLock_);
    if (peers_.empty()) return;
  }
}

void TIdTCPServer::AddPeer(TIdPeerThread& peer) {
  MutexLock lock(peersLock_);
  peer.peerSlot_ = peers_.insert(peers_.end(), &peer);
  if (disconnecting_) peer.Connection()->CloseConnection();
}

void TIdTCPServer::RemovePeer(TIdPeerThread& peer) {
  MutexLock lock(peersLock_);
  peers_.erase(peer.peerSlot_);
}

TIdTCPServerConnection* TIdTCPServer::RegisterConnection(
    std::unique_ptr<TIdTCPServerConnection> connection) {
  TIdTCPServerConnection* raw = connection.get();
  MutexLock lock(connectionsLock_);
  connections_.emplace(raw, std::move(connection));
  return raw;
}

void TIdTCPServer::ReleaseConnection(TIdTCPServerConnection* connection) {
  std::unique_ptr<TIdTCPServerConnection> owned;
  {
    MutexLock lock(connectionsLock_);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    owned = std::move(it->second);
    connections_.erase(it);
  }
  // Destroyed outside the lock: closing a socket may take a moment.
}

}  // namespace pellark
