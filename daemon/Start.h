// Start: the serving process's start-up, in its order: the memory
// allocator tuned and the signals hooked, the detach (daemon/Detach.h), the
// claims on the PID file and the log, what a client's "shutdown" tells the
// service manager and the journal, then the server with every listener
// (those a service manager handed over, TLS among them), fitted to what the
// host allows, the metrics endpoint, and the journal's start line.  Main
// thread only.
#pragma once

#include <vector>

#include "daemon/Daemon.h"
#include "daemon/HandedSockets.h"
#include "server/PellarkSettings.h"

namespace pellark {

// Starts `daemon` up to its first cycle (daemon/MainLoop.h): `handed`, the
// sockets taken from the service manager, and `settings`, the options'
// settings fitted to them (FitToHandedSockets).  Raises what a step raises,
// saying what it concerns (Exception::Subject); what was made by then stays.
void Start(Daemon& daemon, const char* program, std::vector<HandedSocket> handed,
           TPellarkSettings settings);

}  // namespace pellark
