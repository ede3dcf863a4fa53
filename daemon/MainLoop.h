// MainLoop: the heartbeat loop of the serving process and its end.  Each
// cycle makes the log anew when asked (SIGHUP), writes one heartbeat, tells
// the service manager, and pauses, until SIGTERM or a client's "shutdown"
// has stopped the server; the end then follows the exit taken.  Main thread
// only; every wait of it ends when SIGTERM comes (base/Wait.h).
#pragma once

#include "daemon/Daemon.h"

namespace pellark {

// How the loop ended: at the check after the heartbeat (a SIGTERM, or the
// server stopped by "shutdown"), or after the pause (a SIGTERM).
enum class LoopExit { Check, Pause };

// The heartbeat loop of a started daemon (daemon/Start.h), until one of its
// exits.  Raises what a cycle's step raises.
LoopExit Loop(Daemon& daemon);

// The end after either exit.  The check exit stops the server first; the
// pause exit leaves it running.  At SIGTERM with handed sockets, the next
// daemon takes over the listening queues: nothing more is accepted, the
// connections in hand are answered first, and the end comes within
// kHandOverLimit at either exit (the server's teardown, with its waits, is
// not run after it).
[[noreturn]] void End(Daemon& daemon, LoopExit exit);

}  // namespace pellark
