// The listening sockets a service manager hands the daemon (socket
// activation): with LISTEN_PID equal to this process's PID, LISTEN_FDS
// descriptors from 3 on, each a socket the manager bound and listens on (TCP,
// or a Unix stream socket), and keeps open across restarts of the daemon.
#pragma once

#include <string>
#include <vector>

#include "base/OwnedDescriptor.h"

namespace pellark {

// The first descriptor a service manager hands over.
constexpr int kFirstHandedDescriptor = 3;

// Takes the handed sockets into `sockets` (close-on-exec from here on) and
// clears LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES in any case, so nothing
// the daemon starts inherits them.  None are handed when LISTEN_PID names
// another process or either variable is missing.  false, with the reason in
// `error`, when the variables are malformed or a handed descriptor is not a
// listening TCP or Unix stream socket.
bool TakeHandedSockets(std::vector<OwnedDescriptor>& sockets, std::string& error);

}  // namespace pellark
