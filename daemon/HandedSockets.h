// HandedSockets: the listening sockets a service manager hands the daemon
// (LISTEN_PID, LISTEN_FDS from descriptor 3 on, LISTEN_FDNAMES), taken once
// at start on the main thread, and what each is served as.
//
// A handed socket is served for what it is and what its name says: a Unix
// stream socket as the Unix socket; a TCP socket over TLS when its name is
// "tls" (FileDescriptorName=tls) or when --tls names its address, else as
// plain TCP.  The names "tcp" and "unix" say what the socket must be; a
// name of systemd's own (the socket unit's, "NAME.socket", the default)
// says nothing.  The options that place listeners may name handed sockets:
// -p and -b must name handed TCP sockets (the manager holds the TCP
// addresses); --unix and --tls name a handed socket when one is there, and
// are opened by the daemon itself otherwise, as without a manager.
#pragma once

#include <string>
#include <vector>

#include "base/OwnedDescriptor.h"
#include "net/ListenerKind.h"
#include "server/PellarkSettings.h"

namespace pellark {

// The first descriptor a service manager hands over.
constexpr int kFirstHandedDescriptor = 3;

struct HandedSocket {
  OwnedDescriptor Socket;
  TIdListenerKind Kind = TIdListenerKind::Tcp;  // Tls once FitToHandedSockets says so
  std::string Name;                             // its LISTEN_FDNAMES entry ("": none)
  std::string Where;  // "0.0.0.0:9300", "unix:/run/pellarkd/pellarkd.sock" ("": unknown)
};

// Moves the handed sockets (close-on-exec) into `sockets`, none unless
// LISTEN_PID is this process, and always clears the variables.  false, the
// reason in `error`: malformed variables or a handed descriptor that is not
// a listening TCP or Unix stream socket.
bool TakeHandedSockets(std::vector<HandedSocket>& sockets, std::string& error);

// Fits `settings` (the options' listeners) to the `handed` sockets: each
// handed socket gets its kind, and a listener an option names that a
// handed socket is leaves the settings (it is served from the manager's
// socket, never opened or removed here).  false, why in `error`, naming
// the option: -p or -b naming no handed TCP socket, a name that says
// something else than the socket is or that is not one the daemon knows,
// a socket served over TLS without --tls-cert and --tls-key.
bool FitToHandedSockets(std::vector<HandedSocket>& handed, TPellarkSettings& settings,
                        std::string& error);

// Whether a TLS listener is served: --tls, or a handed socket over TLS.
bool ServesTls(const std::vector<HandedSocket>& handed, const TPellarkSettings& settings);

// What is served, in the words of the start line and the status line:
// "0.0.0.0:9300, unix:/run/pellarkd/pellarkd.sock, tls:0.0.0.0:9443": the
// handed sockets, then the daemon's own listeners (its TCP ones only when
// nothing is handed).
std::string ServedListeners(const std::vector<HandedSocket>& handed,
                            const TPellarkSettings& settings);

}  // namespace pellark
