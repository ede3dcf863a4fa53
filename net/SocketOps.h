// SocketOps: the server component's socket calls, each in one place.  Free
// functions, any thread; every socket they open is an OwnedDescriptor.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/OwnedDescriptor.h"
#include "net/ListenerKind.h"

namespace pellark {

// Listens on `ip` (empty: IPv4's any; an IPv6 literal: IPv6 only, an
// IPv4-mapped one such as ::ffff:127.0.0.1: IPv4) and `port` (0: the system
// picks; set to the port bound), SO_REUSEADDR, `backlog`.  Raises
// EIdInvalidSocket, EIdCouldNotBindSocket (in use), EIdSocketError.
OwnedDescriptor OpenListeningSocket(const std::string& ip, std::uint16_t& port, int backlog);

// Refuses new attempts at once and wakes a waiter; the descriptor stays open.
void StopListening(int listening) noexcept;

// Whether `socket` is a listening stream socket, TCP or Unix (in `kind`).
bool IsListeningStreamSocket(int socket, TIdListenerKind& kind) noexcept;
// The literal (empty: any) and port `socket` is bound to; false if unknown.
bool LocalEndpoint(int socket, std::string& ip, std::uint16_t& port);
// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool IsLoopbackAddress(const sockaddr_storage& address) noexcept;
// Whether the peer is loopback; false when it cannot be read.
bool PeerIsLoopback(int socket) noexcept;
// Whether the peer of a connected socket of `kind` is local to the daemon:
// a loopback address (TCP), or a process of root or of the daemon's own
// user as the kernel recorded it at connect (Unix, SO_PEERCRED).
bool PeerIsLocal(int socket, TIdListenerKind kind) noexcept;
// The peer of a connected socket as "192.0.2.1:40000", "[2001:db8::1]:40000" or
// "a Unix socket, PID 42 of user 0"; "" when it cannot be read.
std::string PeerName(int socket);

// An event descriptor to poll beside the listening sockets; Signal makes it
// readable for good.
OwnedDescriptor OpenWakeEvent();
void SignalWakeEvent(int event) noexcept;

// Accepts one pending connection of a listener of `kind`, close-on-exec,
// TCP_NODELAY on TCP; empty, with `error` set, when nothing was accepted
// (EAGAIN on a non-blocking listener with nothing pending).
OwnedDescriptor TryAcceptConnection(int listening, TIdListenerKind kind, int& error) noexcept;

// Makes `socket` non-blocking (O_NONBLOCK on its open file).  A listener's
// accept then never waits: a socket polled readable whose connection went
// to another taker (a second descriptor of it, another process) answers
// EAGAIN.  false when the flags cannot be set.
bool SetNonBlocking(int socket) noexcept;

// Whether an accept error concerns only that connection (the next accept
// may succeed at once), not the process (descriptors, memory).
bool IsPerConnectionError(int error) noexcept;

// The peer reads the end of the stream after every byte already sent.
void ShutdownSending(int socket) noexcept;
// What was received is still read, then the end; a waiting poll or recv wakes.
void ShutdownReceiving(int socket) noexcept;
// Both directions; wakes a poll, recv or send waiting on it.
void ShutdownBoth(int socket) noexcept;

// Closes a socket whose sending side is shut down so that the peer reads
// the end of the stream, not a reset.  Bounded; never waits.
void CloseDraining(OwnedDescriptor& socket) noexcept;

}  // namespace pellark
