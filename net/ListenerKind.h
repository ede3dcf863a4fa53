// The kinds of listening endpoint the server component serves.  A
// connection carries the kind of the listener that accepted it: it decides
// the socket options set at accept, how the peer is told apart for the
// shutdown guard (SocketOps: PeerIsLocal) and the label its counts carry.
// A transport added beside these (a layer in the connection's own receive
// and send, TIdTCPConnection) adds a kind here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pellark {

enum class TIdListenerKind : std::uint8_t {
  Tcp,   // a TCP socket, IPv4 or IPv6
  Unix,  // a Unix stream socket at a path
  Tls,   // a TCP socket whose connections speak TLS (TIdTlsSession)
};
constexpr std::size_t kListenerKinds = 3;
// The names the metrics give the kinds (label "listener"), in the enum's order.
constexpr std::array<const char*, kListenerKinds> kListenerKindNames = {"tcp", "unix", "tls"};
static_assert(static_cast<std::size_t>(TIdListenerKind::Tls) + 1 == kListenerKinds);

// Whether a listener of `kind` is a TCP socket (TLS runs over TCP).
constexpr bool IsTcpKind(TIdListenerKind kind) noexcept {
  return kind != TIdListenerKind::Unix;
}

constexpr std::size_t KindIndex(TIdListenerKind kind) noexcept {
  return static_cast<std::size_t>(kind);
}

}  // namespace pellark
