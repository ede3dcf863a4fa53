// HandedSockets: the listening sockets a service manager hands the daemon
// (LISTEN_PID, LISTEN_FDS from descriptor 3 on), taken once at start on the
// main thread.
#pragma once

#include <string>
#include <vector>

#include "base/OwnedDescriptor.h"

namespace pellark {

// The first descriptor a service manager hands over.
constexpr int kFirstHandedDescriptor = 3;

// Moves the handed sockets (close-on-exec) into `sockets`, none unless
// LISTEN_PID is this process, and always clears the variables.  false, the
// reason in `error`: malformed variables or a handed descriptor that is not
// a listening TCP or Unix stream socket.
bool TakeHandedSockets(std::vector<OwnedDescriptor>& sockets, std::string& error);

}  // namespace pellark
