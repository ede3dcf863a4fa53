// The program entry: start-up, the heartbeat loop and the program end.
//
// Start-up blocks every signal from 2 to 32 but SIGTERM, hooks SIGTERM and
// SIGHUP, detaches with one fork and creates the command server.  The loop
// then recreates the log when asked, writes one heartbeat per cycle and ends
// on SIGTERM or once a client's "shutdown" has stopped the server.
//
// How the process ends while server threads still run (after the pause exit,
// after an error, or when the server's bounded wait ran out): the console and
// error streams are written out explicitly (the console under ConsoleLock,
// so no connection thread is inside a line), then the process leaves through
// _exit.  exit() would run static destructors and atexit handlers under
// threads that may still be using the console stream, its lock or the
// server's state; _exit leaves every object in place until the process is
// gone, and the kernel closes the sockets.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>

#include "base/Console.h"
#include "base/Exception.h"
#include "daemon/ActivityLog.h"
#include "daemon/FatalReport.h"
#include "daemon/SignalFlags.h"
#include "server/PellarkServer.h"

namespace pellark {
namespace {

[[noreturn]] void ProgramEnd(int status) {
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
                               std::string_view message) {
  try {
    ErrorStream().Flush();
  } catch (const Exception&) {
  }
  WriteFatalReport(FormatFatalReport(className, place, message));
  // The server object is deliberately not destroyed on this path.
  ProgramEnd(1);
}

void Detach() {
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Serve in the foreground: console on descriptor 1, no pause.
    CycleInterval = 0;
    return;
  }
  if (pid > 0) ProgramEnd(0);
  {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Bind("/dev/null");
    ConsoleStream().OpenNew();
  }
  ErrorStream().Bind("/dev/null");
  ErrorStream().OpenNew();
}

// Every client holds a descriptor: with the usual soft limit of 1024 the
// daemon would stop accepting near a thousand clients although the system
// allows more.  Failure leaves the limit as it was.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

[[noreturn]] void Run() {
  LogName = "pellarkdaemon.log";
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

  Detach();
  RaiseDescriptorLimit();
  auto server = std::make_unique<TPellarkServer>();

  for (;;) {
    if (RecreateLogFlag.load() != 0) {
      CreateLog();
      RecreateLogFlag.store(0);
    }
    WriteHeartbeat();
    if (TerminateFlag.load() != 0 || !server->TCPServer->Active()) {
      server.reset();  // the check exit stops the server first
      ProgramEnd(0);
    }
    ::sleep(CycleInterval);
    // The pause exit leaves the server running: ProgramEnd never returns, so
    // `server` is never destroyed.
    if (TerminateFlag.load() != 0) ProgramEnd(0);
  }
}

}  // namespace
}  // namespace pellark

int main() {
  using namespace pellark;
  try {
    Run();
  } catch (const Exception& error) {
    EndWithError(error.ClassName(), error.Place(), error.Message());
  } catch (const std::exception& error) {
    EndWithError("Exception", 0, error.what());
  }
}
