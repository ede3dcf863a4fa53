// Daemon: what the serving process holds from its start (daemon/Start.h) to
// its end (daemon/MainLoop.h, daemon/ProgramEnd.h).  Never destroyed: every
// end leaves through _exit (ProgramEnd), so nothing here is torn down under
// threads that may still use it, and an error on the main thread never
// unwinds through the server's teardown.  Main thread only; the server, the
// status and the journal say what their other threads may use.
#pragma once

#include <memory>
#include <string>

#include "daemon/FileClaims.h"
#include "daemon/Journal.h"
#include "daemon/Metrics.h"
#include "daemon/Options.h"
#include "daemon/Readiness.h"
#include "daemon/Watchdog.h"
#include "server/PellarkServer.h"

namespace pellark {

struct Daemon {
  explicit Daemon(const DaemonOptions& given) : options(given) {}
  const DaemonOptions& options;
  PidFile pidFile;
  StartupReport startupReport;  // the parent's wait for the detached process
  LogClaim logClaim;
  // For a service manager; never destroyed, so it outlives every peer.
  ServiceStatus status;
  DaemonCounts counts;
  std::unique_ptr<TPellarkServer> server;
  std::unique_ptr<MetricsEndpoint> metrics;
  bool handedOver = false;  // serving sockets a service manager keeps
  WatchdogPing watchdog;    // read again by the serving process
  JournalLines journal;
  std::string startLine;    // the journal's, once serving
  std::string confinement;  // what confines the serving process (daemon/Confinement.h)
};

}  // namespace pellark
