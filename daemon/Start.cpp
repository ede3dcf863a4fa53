#include "daemon/Start.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/Exception.h"
#include "daemon/ActivityLog.h"
#include "daemon/Confinement.h"
#include "daemon/Detach.h"
#include "daemon/FatalReport.h"
#include "daemon/HostLimits.h"
#include "daemon/SignalFlags.h"
#include "daemon/Usage.h"
#include "net/ThreadStacks.h"

namespace pellark {

namespace {

// Descriptors the metrics endpoint may hold (its own bound), kept free by
// the server's limits (ConnectionLimits) on top of its own.
constexpr std::size_t kMetricsDescriptors = MetricsEndpoint::kDescriptors;

// Memory that clients made the daemon take goes back once they are gone.
// Thousands of short-lived threads would each get one of up to eight heaps
// per core from the C library, and the small blocks they free would stay in
// per-size lists that are never merged (fast bins); after a flood that held
// several times the daemon's idle memory; and once a long line's block was
// freed, the library raised its map and trim thresholds to that size, so the
// next long lines stayed in its heaps for good.  A few heaps serve all
// threads (the hot paths allocate almost nothing, and each thread keeps its
// own small cache), freed blocks merge at once, large blocks are always
// mapped (and unmapped when freed), and the trim once a flood of threads
// is over (the thread-stack pool's flood-over hook, net/ThreadStacks.h)
// finds whole free pages to give back.
void TuneMemoryAllocator() {
  ::mallopt(M_ARENA_MAX, 4);
  ::mallopt(M_MXFAST, 0);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  ThreadStackPool::Instance().SetFloodOverHook([] { ::malloc_trim(0); });
}

// The journal's line once serving: the version, the addresses served, the
// log, the limits fitted and what came from the service manager.
std::string StartLine(const Daemon& daemon, const char* program, const std::string& served,
                      std::size_t handed, std::uint64_t descriptorLimit) {
  const DaemonOptions& options = daemon.options;
  std::string line = VersionText(program);
  line.pop_back();  // its line feed
  line += " serving " + served;
  if (options.MetricsPort != 0) {
    line += "; metrics on " +
            AddressWithPort(options.MetricsAddress.empty() ? "0.0.0.0" : options.MetricsAddress,
                            options.MetricsPort);
  }
  line += "; log " + ShownPath(LogName);
  if (!options.PidFileName.empty()) line += "; PID file " + ShownPath(options.PidFileName);
  const TIdTCPServer& server = *daemon.server->TCPServer;
  const std::size_t cap = server.Limits.Cap();
  line += "; cap: " + (cap == 0 ? std::string("none") : std::to_string(cap) + " clients");
  line += "; budget for unfinished lines: " + std::to_string(server.MaxPendingInput >> 10) + " KiB";
  line += "; descriptor limit: " +
          (descriptorLimit == 0 ? std::string("none") : std::to_string(descriptorLimit));
  std::string manager;
  auto add = [&manager](const std::string& what) {
    manager += manager.empty() ? what : ", " + what;
  };
  if (handed != 0) add(std::to_string(handed) + " listening socket" + (handed == 1 ? "" : "s"));
  if (daemon.status.Enabled()) add("a notification socket");
  if (!daemon.watchdog.Description().empty()) add(daemon.watchdog.Description());
  line += "; from the service manager: " + (manager.empty() ? std::string("nothing") : manager);
  line += "; confinement: " + daemon.confinement;
  return line;
}

// " (--port 9400, --bind 192.0.2.77)": the options that place the line service
// and its TLS listener.
std::string LineServiceOptions(const TPellarkSettings& settings) {
  std::string given;
  if (settings.Port != 0) given += "--port " + std::to_string(settings.Port);
  for (const std::string& address : settings.BindAddresses) {
    given += (given.empty() ? "--bind " : ", --bind ") + address;
  }
  if (!settings.UnixPath.empty())
    given += (given.empty() ? "--unix " : ", --unix ") + settings.UnixPath;
  if (settings.TlsPort != 0) {
    given += given.empty() ? "--tls " : ", --tls ";
    given += settings.TlsAddress.empty() ? std::to_string(settings.TlsPort)
                                         : AddressWithPort(settings.TlsAddress, settings.TlsPort);
  }
  return given.empty() ? "" : " (" + given + ")";
}

// Claimed by the serving process, before it binds anything: the PID file,
// and the log, which must not be another live daemon's.
void ClaimFiles(Daemon& daemon) {
  const DaemonOptions& options = daemon.options;
  if (!options.PidFileName.empty()) {
    Concerning(
        "the PID file " + ShownPath(options.PidFileName) + " (--pid-file): creating and locking it",
        [&] { daemon.pidFile.Claim(options.PidFileName); });
  }
  Concerning("the log " + ShownPath(LogName) + ": claiming it",
             [&] { daemon.logClaim.ClaimExisting(LogName, daemon.pidFile); });
}

// What a client's "shutdown" tells the service manager and the journal, at
// once, on that client's thread.
void TellAtShutdown(Daemon& daemon, TPellarkSettings& settings) {
  if (daemon.status.Enabled()) {
    settings.OnShutdown = [&status = daemon.status,
                           &journal = daemon.journal](const std::string& peer) {
      status.ShutdownBegun();
      journal.ShutdownFrom(peer);
    };
  } else if (daemon.journal.Enabled()) {
    settings.OnShutdown = [&journal = daemon.journal](const std::string& peer) {
      journal.ShutdownFrom(peer);
    };
  }
}

// The listening sockets the server will open (a Unix socket holds the
// directory of its file beside its own descriptor); handed ones are open
// now, counted with the rest of what the process holds.  The Unix socket
// and the TLS listener the manager did not hand over are the daemon's
// own beside handed sockets.
std::size_t ListenersToOpen(bool handedOver, const TPellarkSettings& settings) {
  return (handedOver ? 0 : std::max<std::size_t>(1, settings.BindAddresses.size())) +
         (settings.UnixPath.empty() ? 0 : 2) + (settings.TlsPort != 0 ? 1 : 0);
}

// The server fitted to what the host allows, serving the handed sockets
// and its own listeners; then the metrics endpoint and the journal's line.
void StartServing(Daemon& daemon, const char* program, std::vector<HandedSocket> handed,
                  TPellarkSettings settings) {
  const DaemonOptions& options = daemon.options;
  daemon.handedOver = !handed.empty();
  settings.Host = ReadHostLimits(ListenersToOpen(daemon.handedOver, settings),
                                 options.MetricsPort != 0 ? kMetricsDescriptors : 0);
  settings.FitPendingInput = !options.PendingInputGiven;
  daemon.counts.StartTime =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string served = ServedListeners(handed, settings);
  daemon.status.Describe(served);
  const std::size_t handedCount = handed.size();
  std::vector<TListeningSocket> listening;
  for (HandedSocket& socket : handed) {
    listening.push_back({std::move(socket.Socket), socket.Kind == TIdListenerKind::Tls});
  }
  // Before the server makes its first thread, so every thread is confined.
  daemon.confinement = Confine(options, daemon.handedOver);
  Concerning("the line service" + LineServiceOptions(options.Server), [&] {
    daemon.server = std::make_unique<TPellarkServer>(settings, std::move(listening));
  });
  if (options.MetricsPort != 0) {
    Concerning("the metrics endpoint (--metrics)", [&] {
      daemon.metrics = std::make_unique<MetricsEndpoint>(
          options.MetricsAddress, options.MetricsPort,
          std::shared_ptr<const TIdTCPServer>(daemon.server->TCPServer->shared_from_this()),
          daemon.counts);
    });
  }
  if (daemon.journal.Enabled()) {
    daemon.startLine = StartLine(daemon, program, served, handedCount,
                                 settings.Host ? settings.Host->DescriptorLimit : 0);
  }
}

}  // namespace

void Start(Daemon& daemon, const char* program, std::vector<HandedSocket> handed,
           TPellarkSettings settings) {
  const DaemonOptions& options = daemon.options;
  TuneMemoryAllocator();
  LogName = options.LogName;
  CycleInterval = 10;
  RecreateLogFlag.store(1);
  TerminateFlag.store(0);

  HookSignals();
  if (!options.Foreground) {
    Concerning("/dev/null: opening the console and error streams on it",
               [&] { Detach(daemon.startupReport, program, handed.size()); });
  }
  daemon.watchdog = WatchdogPing();  // WATCHDOG_PID names the serving process
  daemon.journal.Open(options.Foreground);
  ClaimFiles(daemon);
  TellAtShutdown(daemon, settings);
  StartServing(daemon, program, std::move(handed), std::move(settings));
}

}  // namespace pellark
