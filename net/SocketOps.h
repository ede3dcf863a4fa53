// The socket calls of the server component, each in one place: setting up a
// listening socket, accepting a connection, sorting accept errors, and the
// ways a socket is stopped and closed.
//
// Every socket lives in an OwnedDescriptor; nothing else closes one.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/OwnedDescriptor.h"
#include "net/ListenerKind.h"

namespace pellark {

// A socket listening on `ip` (empty: IPv4's any address; an IPv6 literal
// gets a socket that serves IPv6 only, an IPv4-mapped one such as
// ::ffff:127.0.0.1 an IPv4 socket) and `port` (0: one the system picks),
// close-on-exec, with SO_REUSEADDR and a backlog of `backlog`.  `port`
// becomes the port read back after binding.  Raises EIdInvalidSocket,
// EIdCouldNotBindSocket (the address is in use) or EIdSocketError.
OwnedDescriptor OpenListeningSocket(const std::string& ip, std::uint16_t& port, int backlog);

// Ends listening at once (new attempts are refused) and wakes a thread that
// waits on it; the descriptor stays open.
void StopListening(int listening) noexcept;

// Whether `socket` is a stream socket that listens, TCP (IPv4 or IPv6) or
// Unix; its kind in `kind`.
bool IsListeningStreamSocket(int socket, TIdListenerKind& kind) noexcept;
// The address (as a literal; empty for the any address) and port `socket`
// is bound to; false if it cannot be read.
bool LocalEndpoint(int socket, std::string& ip, std::uint16_t& port);
// Whether `address` is this machine's loopback: 127.0.0.0/8, ::1, or
// 127.0.0.0/8 mapped into IPv6.
bool IsLoopbackAddress(const sockaddr_storage& address) noexcept;
// Whether the peer of a connected socket has a loopback address; false when
// the peer cannot be read.
bool PeerIsLoopback(int socket) noexcept;
// Whether the peer of a connected socket of `kind` is local to the daemon:
// a loopback address (TCP), or a process of root or of the daemon's own
// user as the kernel recorded it at connect (Unix, SO_PEERCRED).
bool PeerIsLocal(int socket, TIdListenerKind kind) noexcept;
// The peer of a connected socket as "192.0.2.1:40000", "[2001:db8::1]:40000" or
// "a Unix socket, PID 42 of user 0"; "" when it cannot be read.
std::string PeerName(int socket);

// An event descriptor (close-on-exec, non-blocking) that a poll can wait on
// beside the listening sockets; Signal makes it readable for good.
OwnedDescriptor OpenWakeEvent();
void SignalWakeEvent(int event) noexcept;

// Accepts one pending connection (close-on-exec) of a listener of `kind`
// and, on TCP, turns Nagle's delay off on it: every reply is one send, and
// a reply held back for the peer's delayed ACK would stall pipelined
// clients.  Raises EIdSocketError.
OwnedDescriptor AcceptConnection(int listening, TIdListenerKind kind);

// Whether an accept error concerns only the connection being accepted (the
// next accept may succeed at once), rather than the process (descriptors,
// memory).
bool IsPerConnectionError(int error) noexcept;

// Shuts the sending direction down: the peer reads the end of the stream
// after every byte already sent.
void ShutdownSending(int socket) noexcept;
// Shuts the receiving direction down: what was received is still read, then
// the end of the stream; a thread waiting in poll or recv wakes.
void ShutdownReceiving(int socket) noexcept;
// Shuts both directions down: also wakes a thread that waits in poll, recv
// or send on it.
void ShutdownBoth(int socket) noexcept;

// Closes a connected socket whose sending direction is shut down.  Bytes
// the peer sent that nobody will read are read and dropped first: closing a
// TCP socket with unread input makes the kernel answer with a reset instead
// of the end of the stream, and the peer could lose replies still on their
// way to it.  Bounded, and it never waits.
void CloseDraining(OwnedDescriptor& socket) noexcept;

}  // namespace pellark
