#include "daemon/MainLoop.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "base/Console.h"
#include "base/Exception.h"
#include "base/Wait.h"
#include "daemon/ActivityLog.h"
#include "daemon/FatalReport.h"
#include "daemon/ProgramEnd.h"
#include "daemon/SignalFlags.h"

namespace pellark {

namespace {

// At SIGTERM, with listening sockets a service manager keeps for the next
// daemon: how long connections in hand may take to end by themselves, and
// how long the end waits for them in all (TIdTCPServer::StopAndDrain).
constexpr std::chrono::milliseconds kHandOverGrace{250};
constexpr std::chrono::milliseconds kHandOverLimit{2000};

// In place of a pause's wait that failed other than by a signal (no memory,
// a call refused): one that fails at once must not make the pause a spin.
// sigtimedwait takes SIGHUP and SIGTERM (blocked outside the waits) as the
// wait would; should it fail too, a short sleep, after which what came
// meanwhile is taken.  true when a signal was taken.
bool WaitInstead(const timespec& wait) {
  const sigset_t taken = TakenSignalSet();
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

}  // namespace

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

void End(Daemon& daemon, LoopExit exit) {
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

}  // namespace pellark
