// Confinement: once started, the serving daemon gives up every right it
// will not use, so that a fault in the line or TLS path hands an attacker
// little.  Landlock at the highest ABI the kernel has (less where it has
// less): files written, made, emptied and removed only in the log's, the
// PID file's and the Unix socket's directories; files read only where the
// daemon reads while serving; nothing executed; TCP bound only on the
// daemon's own ports and connected nowhere; abstract Unix sockets and
// signals kept within the daemon.  A seccomp filter refuses, with EPERM,
// the calls a serving daemon never makes (exec, ptrace, mount, namespaces,
// modules, keys, ...).  Every right granted, and why, is in
// daemon/Confinement.cpp; the two mechanisms are daemon/Landlock.h and
// daemon/SyscallFilter.h.
//
// Main thread only, once, before the server makes its first thread: every
// thread made later inherits it.
#pragma once

#include <string>

#include "daemon/Options.h"

namespace pellark {

// Confines the calling process for serving as `options` say (not at all
// with --no-confine).  `handedOver`: the line service's listening sockets
// came from a service manager, so none of its ports is bound here.
// Returns what is in force, for the journal: "Landlock ABI 11, seccomp",
// "Landlock ABI 2 (capped; the kernel has 11), seccomp", "seccomp (no
// Landlock: kernel too old)", "seccomp (no Landlock: --landlock-abi 0)",
// "none: kernel too old", "none: --no-confine".
// Never fails: what the kernel cannot give is left out.
std::string Confine(const DaemonOptions& options, bool handedOver);

}  // namespace pellark
