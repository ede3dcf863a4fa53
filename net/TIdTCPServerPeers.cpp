// The server component's peers and connections: the peer list and the
// register of connections (each under its own lock), their counts, the
// disconnect, the one wait for the peers gone, and the descriptor room.
#include <chrono>

#include "net/ConnectionLimits.h"
#include "net/TIdTCPServer.h"

namespace pellark {

namespace {
// Adds what `connection` counted to `counts`.
void AddCounts(const TIdTCPConnection& connection, TIdServerCounts& counts) noexcept {
  counts.BytesReceived += connection.BytesReceived();
  counts.BytesSent += connection.BytesSent();
  for (std::size_t i = 0; i < kHandlerTallies; ++i) counts.Tallies[i] += connection.Tally(i).Get();
}
}  // namespace

std::size_t TIdTCPServer::PeerCount() const {
  MutexLock lock(peersLock_);
  return peers_.Size();
}

std::size_t TIdTCPServer::ConnectionCount() const {
  MutexLock lock(connectionsLock_);
  return connections_.Size();
}

// The ended and the live connections are counted together under
// connectionsLock_, so a connection is counted once, live or ended.
TIdServerCounts TIdTCPServer::Counts() const {
  TIdServerCounts counts;
  {
    MutexLock lock(connectionsLock_);
    counts = ended_;
    for (const TIdTCPServerConnection& connection : connections_) {
      AddCounts(connection, counts);
      ++counts.OpenBy[KindIndex(connection.Kind())];
    }
    // Held until released: a connection leaves the open ones in the same
    // step that counts it closed.
    counts.Open = connections_.Size();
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

void TIdTCPServer::DisconnectPeers() {
  MutexLock lock(peersLock_);
  disconnecting_ = true;
  for (TIdPeerThread& peer : peers_) {
    peer.Connection()->NoteClose(TIdCloseReason::Shutdown);
    peer.Connection()->CloseConnection();
  }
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
  for (const TIdPeerThread& peer : peers_) {
    if (peer.Connection()->CloseReason() == TIdCloseReason::Descriptors) return true;
  }
  return false;
}

std::size_t TIdTCPServer::CloseNewestBelow(std::uint64_t limit, std::size_t count) {
  std::size_t closed = 0;
  MutexLock lock(peersLock_);
  for (TIdPeerThread* peer = peers_.Back(); peer != nullptr && closed < count;
       peer = peers_.Prev(*peer)) {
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

void TIdTCPServer::AddPeer(TIdPeerThread& peer) {
  MutexLock lock(peersLock_);
  peers_.PushBack(peer);
  if (disconnecting_) {
    peer.Connection()->NoteClose(TIdCloseReason::Shutdown);
    peer.Connection()->CloseConnection();
  }
}

void TIdTCPServer::RemovePeer(TIdPeerThread& peer) {
  MutexLock lock(peersLock_);
  peers_.Remove(peer);
}

void TIdTCPServer::RegisterConnection(std::unique_ptr<TIdTCPServerConnection> owned) noexcept {
  TIdTCPServerConnection& connection = *owned.release();  // released in ReleaseConnection
  MutexLock lock(connectionsLock_);
  connections_.PushFront(connection);
  ++registered_[KindIndex(connection.Kind())];
}

void TIdTCPServer::ReleaseConnection(TIdTCPServerConnection* connection) {
  {
    MutexLock lock(connectionsLock_);
    if (!connections_.Remove(*connection)) return;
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
