// The program entry: options, then Run's three steps: Start (daemon/Start.h:
// signals, detach, claims, the server fitted to the host's limits), Loop
// (daemon/MainLoop.h: the log made anew when asked, one heartbeat per cycle,
// until SIGTERM or a client's "shutdown" has stopped the server) and End.
// The shell's process ends only once the detached one serves, with the
// status of a start-up that failed (daemon/Readiness.h).
//
// Every end leaves through _exit (daemon/ProgramEnd.h).  Only the check exit
// stops the server first; an error on the main thread is reported at once,
// the server left as it is.  Every wait of the main thread ends when SIGTERM
// comes (base/Wait.h).
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "daemon/Daemon.h"
#include "daemon/HandedSockets.h"
#include "daemon/MainLoop.h"
#include "daemon/Metrics.h"
#include "daemon/OptionChecks.h"
#include "daemon/Options.h"
#include "daemon/Preflight.h"
#include "daemon/Probe.h"
#include "daemon/ProgramEnd.h"
#include "daemon/StandardDescriptors.h"
#include "daemon/Start.h"
#include "daemon/Usage.h"

namespace pellark {
namespace {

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
