// The program entry: options, start-up, the heartbeat loop and the program
// end.
//
// Start-up blocks every signal from 2 to 32 but SIGTERM, hooks SIGTERM and
// SIGHUP, detaches with one fork (unless --foreground) and creates the
// command server.  The loop then recreates the log when asked, writes one
// heartbeat per cycle and ends on SIGTERM or once a client's "shutdown" has
// stopped the server.  The shell's process ends only once the detached one
// serves, with the status of a start-up that failed (daemon/Readiness.h).
//
// How the process ends while server threads still run (after the pause exit,
// after an error, or when the server's bounded wait ran out): the console and
// error streams are written out explicitly (the console under ConsoleLock,
// so no connection thread is inside a line), then the process leaves through
// _exit.  exit() would run static destructors and atexit handlers under
// threads that may still be using the console stream, its lock or the
// server's state; _exit leaves every object in place until the process is
// gone, and the kernel closes the sockets.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Console.h"
#include "base/Exception.h"
#include "base/OwnedDescriptor.h"
#include "daemon/ActivityLog.h"
#include "daemon/FatalReport.h"
#include "daemon/HandedSockets.h"
#include "daemon/MemoryLimits.h"
#include "daemon/Metrics.h"
#include "daemon/Options.h"
#include "daemon/Ownership.h"
#include "daemon/Probe.h"
#include "daemon/ProcessStats.h"
#include "daemon/Readiness.h"
#include "daemon/SignalFlags.h"
#include "net/TIdThread.h"
#include "net/ThreadStacks.h"
#include "server/PellarkServer.h"

namespace pellark {
namespace {

// Descriptors kept free for the daemon's own needs beyond those it holds at
// start: the log (opened for every line), the connection the listener takes
// over the cap only to close it, the notification socket, and room for what
// the C library opens on its own (the time zone, the locale).  Clients never
// take these, so a flood of connections cannot end the daemon.
constexpr std::size_t kDescriptorReserve = 16;
// Descriptors the metrics endpoint may hold: its listening socket, the
// connections its threads serve and those in its queue, its own wake-ups.
constexpr std::size_t kMetricsDescriptors = 16;
// At SIGTERM, with listening sockets a service manager keeps for the next
// daemon: how long connections in hand may take to end by themselves, and
// how long the end waits for them in all (TIdTCPServer::StopAndDrain).
constexpr std::chrono::milliseconds kHandOverGrace{250};
constexpr std::chrono::milliseconds kHandOverLimit{2000};

// The PID file of this process (--pid-file): removed at every end.
struct EndOfProgram {
  PidFile* pidFile = nullptr;
};

[[noreturn]] void ProgramEnd(int status, const EndOfProgram& end = {}) {
  if (end.pidFile != nullptr) end.pidFile->Remove();
  LogName.clear();
  {
    MutexLock lock(ConsoleLock);
    try {
      ConsoleStream().Close();
    } catch (const Exception&) {
      // Nothing is left to report a failed write-out to.
    }
  }
  try {
    ErrorStream().Close();
  } catch (const Exception&) {
  }
  ::_exit(status);
}

[[noreturn]] void EndWithError(std::string_view className, std::uint32_t place,
                               std::string_view message, const EndOfProgram& end) {
  NotifyService("STOPPING=1");
  try {
    ErrorStream().Flush();
  } catch (const Exception&) {
  }
  WriteFatalReport(FormatFatalReport(className, place, message));
  // The server object is deliberately not destroyed on this path.
  ProgramEnd(1, end);
}

// Standard output goes to /dev/null with the console stream, so a caller
// that reads it (out=$(pellarkd)) sees its end.  Standard error stays: the
// fatal report goes there.
void RedirectStandardOutput() {
  const OwnedDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null) ::dup2(null.Get(), 1);  // dup2 clears close-on-exec on the copy
}

// Closes every descriptor above 2 but those in `keep`: what the starter
// left open (a pipe of `2>&1 | tail`, say) must not be held for the
// daemon's life.
void CloseInheritedDescriptors(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned first = 3;
  auto closeRange = [](unsigned from, unsigned to) {
    if (from > to) return;
    if (::close_range(from, to, 0) == 0) return;
    // A kernel without close_range: what /proc lists (bounded by the limit).
    const long most = std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 20);
    for (long fd = from; fd <= std::min<long>(to, most); ++fd) ::close(static_cast<int>(fd));
  };
  for (const int fd : keep) {
    if (fd < static_cast<int>(first)) continue;
    closeRange(first, static_cast<unsigned>(fd) - 1);
    first = static_cast<unsigned>(fd) + 1;
  }
  closeRange(first, ~0U);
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

// Every client holds a descriptor: with the usual soft limit of 1024 the
// daemon would stop accepting near a thousand clients although the system
// allows more.  Failure leaves the limit as it was.  Returns the limit.
rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t raised = limit.rlim_max;
    limit.rlim_cur = raised;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// The most connections the descriptor limit leaves room for: the limit less
// what the daemon holds, its listening sockets and the reserve.
std::size_t ConnectionCap(rlim_t limit, std::size_t bindings) {
  if (limit == RLIM_INFINITY) return 0;
  const std::size_t needed =
      std::max<std::size_t>(3, CountOpenDescriptors()) + bindings + kDescriptorReserve;
  return limit > needed ? static_cast<std::size_t>(limit - needed) : 1;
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

// Lowers the connection cap to what the descriptors (`descriptorCap`, 0:
// none), a memory group and the address space leave room for, and the
// default input budget to what the memory group leaves room for (a budget
// the operator gave stays).
void FitToHost(const DaemonOptions& options, std::size_t descriptorCap,
               TPellarkSettings& settings) {
  auto lower = [&](std::size_t cap) {
    if (cap != 0 && (settings.MaxConnections == 0 || settings.MaxConnections > cap)) {
      settings.MaxConnections = cap;
    }
  };
  lower(descriptorCap);
  if (const std::optional<GroupMemory> group = ReadGroupMemory()) {
    const MemoryFit fit = FitToGroup(*group);
    lower(fit.Connections);
    if (!options.PendingInputGiven) {
      settings.MaxPendingInput = std::min(settings.MaxPendingInput, fit.PendingInput);
    }
  }
  lower(AddressSpaceCap(TIdThread::StackSize(), 2 * settings.MaxPendingInput));
}

[[noreturn]] void Run(const DaemonOptions& options, const char* program,
                      std::vector<OwnedDescriptor> handed, PidFile& pidFile) {
  const EndOfProgram end{&pidFile};
  TuneMemoryAllocator();
  LogName = options.LogName;
  CycleInterval = 10;
  RecreateLogFlag.store(1);
  TerminateFlag.store(0);

  const sigset_t blocked = BlockedSignalSet();
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  struct sigaction action {};
  action.sa_handler = SignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a signal cuts the pause short
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  IgnoreLibrarySignal();

  StartupReport startupReport;  // the parent's wait for the detached process
  if (!options.Foreground) Detach(startupReport, program, handed.size());
  // Claimed by the serving process, before it binds anything: the PID file,
  // and the log, which must not be another live daemon's.
  if (!options.PidFileName.empty()) pidFile.Claim(options.PidFileName);
  LogClaim logClaim;
  logClaim.ClaimExisting(LogName);

  TPellarkSettings settings = options.Server;
  ServiceStatus status;  // for a service manager; Run never returns, so it outlives every peer
  if (status.Enabled()) settings.OnShutdown = [&status] { status.ShutdownBegun(); };
  const bool handedOver = !handed.empty();
  const std::size_t bindings =
      handedOver ? handed.size() : std::max<std::size_t>(1, settings.BindAddresses.size());
  const std::size_t metricsDescriptors = options.MetricsPort != 0 ? kMetricsDescriptors : 0;
  const std::size_t cap = ConnectionCap(RaiseDescriptorLimit(), bindings + metricsDescriptors);
  // The same room is kept below the limit in force while serving, should it
  // be lowered from outside.
  settings.DescriptorReserve = kDescriptorReserve + metricsDescriptors;
  FitToHost(options, cap, settings);
  DaemonCounts counts;
  counts.StartTime =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  status.Describe(handed, settings.BindAddresses,
                  settings.Port ? settings.Port : TPellarkServer::kPort);
  auto server = std::make_unique<TPellarkServer>(settings, std::move(handed));
  // Never destroyed: the process ends through _exit with it serving.
  std::unique_ptr<MetricsEndpoint> metrics;
  if (options.MetricsPort != 0) {
    metrics = std::make_unique<MetricsEndpoint>(
        options.MetricsAddress, options.MetricsPort,
        std::shared_ptr<const TIdTCPServer>(server->TCPServer->shared_from_this()), counts);
  }
  // At SIGTERM, with handed sockets the next daemon takes over the listening
  // queues: nothing more is accepted, and the connections in hand are
  // answered first.
  auto handOver = [&server, handedOver] {
    if (handedOver) server->TCPServer->StopAndDrain(kHandOverGrace, kHandOverLimit);
  };

  for (bool first = true;; first = false) {
    if (RecreateLogFlag.load() != 0) {
      CreateLog(logClaim);
      RecreateLogFlag.store(0);
      if (!first) counts.LogRecreations.fetch_add(1, std::memory_order_relaxed);
    }
    WriteHeartbeat(logClaim);
    counts.Heartbeats.fetch_add(1, std::memory_order_relaxed);
    if (first) {
      // Listening, and the first cycle's lines are in the log.
      pidFile.Write();
      startupReport.Ready();
    }
    status.Report(*server->TCPServer, first);  // READY=1 with the first
    if (TerminateFlag.load() != 0 || !server->TCPServer->Active()) {
      NotifyService("STOPPING=1");
      if (TerminateFlag.load() != 0) handOver();
      server.reset();  // the check exit stops the server first
      ProgramEnd(0, end);
    }
    ::sleep(CycleInterval);
    // The pause exit leaves the server running: ProgramEnd never returns, so
    // `server` is never destroyed.
    if (TerminateFlag.load() != 0) {
      NotifyService("STOPPING=1");
      handOver();
      ProgramEnd(0, end);
    }
  }
}

}  // namespace
}  // namespace pellark

int main(int argc, char** argv) {
  using namespace pellark;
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
          Probe(options->CheckHost, options->CheckPort, options->CheckTimeout);
      std::printf("%s\n", result.Line.c_str());
      return result.Ok ? 0 : 2;
    }
    case DaemonOptions::Action::Serve:
      break;
  }
  if (options->MetricsPort != 0 && !MetricsEndpoint::Available()) {
    std::fputs(
        UsageErrorText(program, "option --metrics: this build has no metrics endpoint").c_str(),
        stderr);
    return 2;
  }
  std::vector<OwnedDescriptor> handed;
  if (!TakeHandedSockets(handed, why)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return 1;
  }
  if (!handed.empty() && (options->Server.Port != 0 || !options->Server.BindAddresses.empty())) {
    std::fputs(UsageErrorText(program,
                              "options -p and -b cannot be used with the listening sockets a "
                              "service manager hands over (LISTEN_FDS)")
                   .c_str(),
               stderr);
    return 2;
  }
  PidFile pidFile;
  const EndOfProgram end{&pidFile};
  try {
    Run(*options, program.c_str(), std::move(handed), pidFile);
  } catch (const Exception& error) {
    EndWithError(error.ClassName(), error.Place(), error.Message(), end);
  } catch (const std::exception& error) {
    EndWithError("Exception", 0, error.what(), end);
  }
}
