// The program entry: options, then Run's three steps: Start (signals,
// detach, claims, the server fitted to the host's limits), Loop (the log
// made anew when asked, one heartbeat per cycle, until SIGTERM or a client's
// "shutdown" has stopped the server) and End.  The shell's process ends only
// once the detached one serves, with the status of a start-up that failed
// (daemon/Readiness.h).
//
// Every end leaves through _exit once the console and error streams are
// written out (the console under ConsoleLock, so no connection thread is
// inside a line): exit() would run static destructors under server threads
// that may still run.  Only the check exit stops the server first; an error
// on the main thread is reported at once, the server left as it is.  Every
// wait of the main thread ends when SIGTERM comes (base/Wait.h).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Console.h"
#include "base/Exception.h"
#include "base/Numbers.h"
#include "base/OwnedDescriptor.h"
#include "base/Wait.h"
#include "daemon/ActivityLog.h"
#include "daemon/Confinement.h"
#include "daemon/FatalReport.h"
#include "daemon/FileClaims.h"
#include "daemon/HandedSockets.h"
#include "daemon/HostLimits.h"
#include "daemon/Journal.h"
#include "daemon/Metrics.h"
#include "daemon/OptionChecks.h"
#include "daemon/Options.h"
#include "daemon/Preflight.h"
#include "daemon/Probe.h"
#include "daemon/Readiness.h"
#include "daemon/SignalFlags.h"
#include "daemon/StandardDescriptors.h"
#include "daemon/Usage.h"
#include "daemon/Watchdog.h"
#include "net/TIdThread.h"
#include "net/ThreadStacks.h"
#include "server/PellarkServer.h"

namespace pellark {
namespace {

// Descriptors the metrics endpoint may hold (its own bound), kept free by
// the server's limits (ConnectionLimits) on top of its own.
constexpr std::size_t kMetricsDescriptors = MetricsEndpoint::kDescriptors;
// At SIGTERM, with listening sockets a service manager keeps for the next
// daemon: how long connections in hand may take to end by themselves, and
// how long the end waits for them in all (TIdTCPServer::StopAndDrain).
constexpr std::chrono::milliseconds kHandOverGrace{250};
constexpr std::chrono::milliseconds kHandOverLimit{2000};
// How long the report of an error that ends the daemon waits for a standard
// error with no room (a journal or a pipe nobody reads) before the end.
constexpr std::chrono::milliseconds kFatalReportPatience{1000};

// The program end, with `status`.  `pidFile` (the serving process's,
// --pid-file) is removed first.
[[noreturn]] void ProgramEnd(int status, PidFile* pidFile = nullptr) {
  // After a SIGTERM nothing waits any more: what a reader does not take now
  // is lost, whole lines at a time (into a pipe a line goes whole or not).
  TakePendingSignals();
  if (TerminateFlag.load() != 0) EndWaits();
  if (pidFile != nullptr) pidFile->Remove();
  LogName.clear();
  CloseConsoleStream();
  try {
    ErrorStream().Close();
  } catch (const Exception&) {
  }
  ::_exit(status);
}

// What an error on the main thread concerns, for its report.
struct FatalError {
  std::string_view className;
  std::uint32_t place = 0;
  std::string_view message;
  std::string_view subject;  // Exception::Subject
  int systemError = 0;
};

// The end after an error on the main thread: its report, at once, status 1.
// With options given, a line after the report names what failed.
[[noreturn]] void EndWithError(const FatalError& error, const DaemonOptions& options,
                               const char* program, PidFile& pidFile, const JournalLines& journal) {
  NotifyService("STOPPING=1");
  try {
    ErrorStream().Flush();
  } catch (const Exception&) {
  }
  std::string report = FormatFatalReport(error.className, error.place, error.message);
  // A TLS error carries its cause in its message alone (a file that cannot
  // be used, no system error): the last line and the journal say it too.
  const std::string_view cause = error.className == "ETlsError" ? error.message : "";
  if (options.Given) report += FormatFatalCause(program, error.subject, error.systemError, cause);
  WriteFatalReport(report, kFatalReportPatience);
  journal.Write("Ending with status 1: " + FatalCauseText(error.subject, error.systemError, cause));
  // The server object is deliberately not destroyed on this path.
  ProgramEnd(1, &pidFile);
}

void Detach(StartupReport& startupReport, const char* program, std::size_t handedCount) {
  const bool reporting = startupReport.Open();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Serve in the foreground: console on descriptor 1, no pause.
    CycleInterval = 0;
    return;
  }
  if (pid > 0) ProgramEnd(reporting ? startupReport.WaitInParent(pid, program) : 0);
  startupReport.BecomeChild();
  std::vector<int> keep;
  if (startupReport.ChildDescriptor() >= 0) keep.push_back(startupReport.ChildDescriptor());
  for (std::size_t i = 0; i < handedCount; ++i) {
    keep.push_back(kFirstHandedDescriptor + static_cast<int>(i));
  }
  CloseInheritedDescriptors(std::move(keep));
  {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Bind("/dev/null");
    ConsoleStream().OpenNew();
  }
  RedirectStandardOutput();
  ErrorStream().Bind("/dev/null");
  ErrorStream().OpenNew();
}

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

// Every signal from 2 to 32 but SIGHUP and SIGTERM blocked for good; those
// two set the flags, and are taken by the main thread alone, in its waits
// (every other thread keeps them blocked): a signal cuts the pause short,
// also one that came just before it.
void HookSignals() {
  const sigset_t blocked = BlockedSignalSet();
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGHUP);
  sigaddset(&taken, SIGTERM);
  TakeSignalsInWaits(taken);
  struct sigaction action {};
  action.sa_handler = SignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  IgnoreLibrarySignal();
}

// What the serving process holds from its start to its end.  Never
// destroyed: every end leaves through _exit (ProgramEnd), so nothing here is
// torn down under threads that may still use it, and an error on the main
// thread never unwinds through the server's teardown.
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

// Runs `step`; an error it raises says it concerns `what`.
template <typename Step>
void Concerning(const std::string& what, Step&& step) {
  try {
    step();
  } catch (Exception& error) {
    error.Within(what);
    throw;
  }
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

// Start-up: the signals, the detach, the claims on the PID file and the log,
// and the server fitted to what the host allows.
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
  // Claimed by the serving process, before it binds anything: the PID file,
  // and the log, which must not be another live daemon's.
  if (!options.PidFileName.empty()) {
    Concerning(
        "the PID file " + ShownPath(options.PidFileName) + " (--pid-file): creating and locking it",
        [&] { daemon.pidFile.Claim(options.PidFileName); });
  }
  Concerning("the log " + ShownPath(LogName) + ": claiming it",
             [&] { daemon.logClaim.ClaimExisting(LogName, daemon.pidFile); });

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
  daemon.handedOver = !handed.empty();
  // The listening sockets the server will open (a Unix socket holds the
  // directory of its file beside its own descriptor); handed ones are open
  // now, counted with the rest of what the process holds.  The Unix socket
  // and the TLS listener the manager did not hand over are the daemon's
  // own beside handed sockets.
  const std::size_t toOpen =
      (daemon.handedOver ? 0 : std::max<std::size_t>(1, settings.BindAddresses.size())) +
      (settings.UnixPath.empty() ? 0 : 2) + (settings.TlsPort != 0 ? 1 : 0);
  settings.Host = ReadHostLimits(toOpen, options.MetricsPort != 0 ? kMetricsDescriptors : 0);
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

// In place of a pause's wait that failed other than by a signal (no memory,
// a call refused): one that fails at once must not make the pause a spin.
// sigtimedwait takes SIGHUP and SIGTERM (blocked outside the waits) as the
// wait would; should it fail too, a short sleep, after which what came
// meanwhile is taken.  true when a signal was taken.
bool WaitInstead(const timespec& wait) {
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGHUP);
  sigaddset(&taken, SIGTERM);
  const int signal = ::sigtimedwait(&taken, nullptr, &wait);
  if (signal > 0) {
    SignalHandler(signal);
    return true;
  }
  if (errno == EAGAIN || errno == EINTR) return false;
  const timespec brief{0, 50'000'000};
  ::nanosleep(wait.tv_sec > 0 || wait.tv_nsec > brief.tv_nsec ? &brief : &wait, nullptr);
  TakePendingSignals();
  return RecreateLogFlag.load() != 0 || TerminateFlag.load() != 0;
}

// The pause of a cycle: `seconds`, cut short when the main thread takes
// SIGHUP or SIGTERM, in waits that take them (base/Wait.h), so one that came
// after the check ends it as it begins.  With the watchdog on, it wakes at
// the watchdog's interval to ping it and waits on towards the same end; a
// signal that comes during a ping is taken by the next wait at once.  One
// taken before by another wait of the cycle (a console line's) has set its
// flag already: the pause does not begin.
void Pause(unsigned seconds, const WatchdogPing& watchdog) {
  if (seconds == 0 || RecreateLogFlag.load() != 0 || TerminateFlag.load() != 0) return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  for (Clock::duration left = end - Clock::now(); left > Clock::duration::zero();
       left = end - Clock::now()) {
    const std::chrono::nanoseconds step = watchdog.Step(left);
    const timespec wait{static_cast<time_t>(step.count() / 1000000000),
                        static_cast<long>(step.count() % 1000000000)};
    if (Wait(nullptr, 0, &wait) < 0 && (errno == EINTR || WaitInstead(wait))) return;
    watchdog.Ping();
  }
}

// SIGHUP: the TLS files are read again; when they cannot be used, the
// console and the standard error the daemon was started with say so (the
// latter only when it takes the line at once), and the TLS clients go on
// getting the old ones.  At a heartbeat the same, only for files that
// changed, and said once.
void ReloadTls(TPellarkServer& server, bool onlyWhenChanged = false) {
  const std::optional<std::string> failed = server.ReloadTls(onlyWhenChanged);
  if (!failed) return;
  const std::string line = "TLS files not reloaded, the previous ones stay in use: " + *failed;
  WriteConsoleLine(line);
  WriteFatalReport(line + "\n", std::chrono::milliseconds::zero());
}

// How the loop ended: at the check after the heartbeat (a SIGTERM, or the
// server stopped by "shutdown"), or after the pause (a SIGTERM).
enum class LoopExit { Check, Pause };

// The heartbeat loop, until one of its exits.
LoopExit Loop(Daemon& daemon) {
  TIdTCPServer& server = *daemon.server->TCPServer;
  for (bool first = true;; first = false) {
    // The log's descriptor, whatever limit was set from outside meanwhile.
    server.KeepDescriptorRoom();
    if (RecreateLogFlag.load() != 0) {
      CreateLog(daemon.logClaim);
      TakePendingSignals();  // a SIGHUP meanwhile is absorbed by this one
      RecreateLogFlag.store(0);
      if (!first) {
        daemon.counts.LogRecreations.fetch_add(1, std::memory_order_relaxed);
        ReloadTls(*daemon.server);
      }
    }
    WriteHeartbeat(daemon.logClaim);
    daemon.counts.Heartbeats.fetch_add(1, std::memory_order_relaxed);
    if (!first) ReloadTls(*daemon.server, true);  // a renewed pair, without a signal
    if (first) {
      // Listening, and the first cycle's lines are in the log.
      Concerning("the PID file " + ShownPath(daemon.options.PidFileName) +
                     " (--pid-file): writing the PID",
                 [&] { daemon.pidFile.Write(); });
      daemon.startupReport.Ready();
      daemon.journal.Write(daemon.startLine);
    }
    daemon.status.Report(server, first);  // READY=1 with the first
    daemon.watchdog.Ping();
    TakePendingSignals();  // one that came during the cycle acts at this check
    if (TerminateFlag.load() != 0 || !server.Active()) return LoopExit::Check;
    Pause(CycleInterval, daemon.watchdog);
    TakePendingSignals();
    if (TerminateFlag.load() != 0) return LoopExit::Pause;
  }
}

// The end after either exit.  The check exit stops the server first; the
// pause exit leaves it running.  At SIGTERM with handed sockets, the next
// daemon takes over the listening queues: nothing more is accepted, the
// connections in hand are answered first, and the end comes within
// kHandOverLimit at either exit (the server's teardown, with its waits, is
// not run after it).
[[noreturn]] void End(Daemon& daemon, LoopExit exit) {
  NotifyService("STOPPING=1");
  if (daemon.journal.Enabled()) {
    const std::string peer = daemon.journal.ShutdownPeer();
    daemon.journal.Write(TerminateFlag.load() != 0 ? std::string("Ending: SIGTERM")
                         : peer.empty()            ? std::string("Ending: a client's \"shutdown\"")
                                        : "Ending: a client's \"shutdown\" from " + peer);
  }
  if (daemon.handedOver && TerminateFlag.load() != 0) {
    daemon.server->TCPServer->StopAndDrain(kHandOverGrace, kHandOverLimit);
  } else if (exit == LoopExit::Check) {
    daemon.server.reset();
  } else {
    // The server is left as it is, but its Unix socket's file goes.
    daemon.server->TCPServer->RemoveSocketFiles();
  }
  ProgramEnd(0, &daemon.pidFile);
}

// An end that leaves the server as it is removes its Unix socket's file.
void RemoveSocketFiles(Daemon& daemon) noexcept {
  if (daemon.server && daemon.server->TCPServer) daemon.server->TCPServer->RemoveSocketFiles();
}

// The serving process: start, loop, end.  An error raised on the main thread
// ends the process at once with its report; the server is left as it is.
[[noreturn]] void Run(const DaemonOptions& options, const char* program,
                      std::vector<HandedSocket> handed, TPellarkSettings settings) {
  Daemon daemon(options);  // outside the try: an error leaves it in place
  try {
    Start(daemon, program, std::move(handed), std::move(settings));
    End(daemon, Loop(daemon));
  } catch (const Exception& error) {
    RemoveSocketFiles(daemon);
    EndWithError(
        {error.ClassName(), error.Place(), error.Message(), error.Subject(), error.SystemError()},
        options, program, daemon.pidFile, daemon.journal);
  } catch (const std::exception& error) {
    RemoveSocketFiles(daemon);
    EndWithError({"Exception", 0, error.what(), "", 0}, options, program, daemon.pidFile,
                 daemon.journal);
  }
}

}  // namespace
}  // namespace pellark

int main(int argc, char** argv) {
  using namespace pellark;
  OpenClosedStandardDescriptors();
  const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
  const std::string program = argc == 0 ? "pellarkd" : slash != nullptr ? slash + 1 : argv[0];
  std::string why;
  const std::optional<DaemonOptions> options = ParseOptions(argc, argv, why);
  if (!options) {
    std::fputs(UsageErrorText(program, why).c_str(), stderr);
    return 2;
  }
  switch (options->What) {
    case DaemonOptions::Action::Help:
      std::fputs(UsageText(program).c_str(), stdout);
      return 0;
    case DaemonOptions::Action::Version:
      std::fputs(VersionText(program).c_str(), stdout);
      return 0;
    case DaemonOptions::Action::Check: {
      const ProbeResult result =
          options->CheckUnixPath.empty()
              ? Probe(options->CheckHost, options->CheckPort, options->CheckTimeout,
                      ProbeTls{options->CheckTls,
                               {options->CheckCa, options->Server.TlsFiles.Certificate,
                                options->Server.TlsFiles.Key}})
              : ProbeUnix(options->CheckUnixPath, options->CheckTimeout);
      std::printf("%s\n", result.Line.c_str());
      return result.Ok ? 0 : 2;
    }
    case DaemonOptions::Action::Serve:
    case DaemonOptions::Action::Test:
      break;
  }
  if (options->MetricsPort != 0 && !MetricsEndpoint::Available()) {
    std::fputs(
        UsageErrorText(program, "option --metrics: this build has no metrics endpoint").c_str(),
        stderr);
    return 2;
  }
  if (options->What == DaemonOptions::Action::Test) return RunPreflight(*options, program);
  std::vector<HandedSocket> handed;
  if (!TakeHandedSockets(handed, why)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return 1;
  }
  // The listeners the options name that the manager holds are its sockets.
  TPellarkSettings settings = options->Server;
  if (!FitToHandedSockets(handed, settings, why) ||
      !(why = UnusedTlsFiles(options->Server, ServesTls(handed, settings))).empty()) {
    std::fputs(UsageErrorText(program, why).c_str(), stderr);
    return 2;
  }
  Run(*options, program.c_str(), std::move(handed), std::move(settings));
}
