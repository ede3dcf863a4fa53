// Preflight: `pellarkd --test`, the check before a start or a reload (as
// nginx -t, sshd -t and haproxy -c).  It reads every file the options name
// as the daemon would, and nothing else: the TLS certificate and key (their
// match) and the client CA, through the TLS module as a start loads them;
// the directories of the log, the PID file and the Unix socket through the
// same walk as the daemon's (no other user's link followed), and whether
// the daemon may make its files there; and whether each address given is
// one of this machine's.  It serves nothing, takes no claim, and leaves
// every file as it is, so it may run beside the daemon it checks (a
// reload's check while the daemon holds its log, its PID file and its
// socket).  Main thread; started and ended from main.
#pragma once

#include <string>

#include "daemon/Options.h"

namespace pellark {

// Runs the checks of `options`: one line on standard output and 0 when all
// pass, else a line on standard error for each problem, naming it and its
// file, and 1.
int RunPreflight(const DaemonOptions& options, const std::string& program);

}  // namespace pellark
