// The daemon's command line: GNU-style options parsed with getopt_long.
//
// Without any option the daemon behaves as it always has: it detaches,
// serves 0.0.0.0:9300 and keeps "pellarkdaemon.log" in the directory it was
// started from.  ParseOptions only reads the arguments; nothing is started,
// opened or written.  It scans the words over the table of options
// (daemon/OptionTable.h), then checks what may not go together
// (daemon/OptionChecks.h); the texts for people are daemon/Usage.h's.  Main
// thread: the scan is getopt's, whose state is the process's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/PellarkSettings.h"

namespace pellark {

struct DaemonOptions {
  enum class Action { Serve, Help, Version, Check, Test };
  Action What = Action::Serve;
  bool Given = false;      // any argument at all: reports may say more than the bare two lines
  bool TestGiven = false;  // -t, --test: What is Test unless it is Check (an error then)

  bool Foreground = false;                    // -f, --foreground
  std::string LogName = "pellarkdaemon.log";  // --log FILE
  std::string PidFileName;                    // --pid-file FILE; empty: none
  TPellarkSettings Server;                    // -p, -b, --max-connections, --max-pending-input
  bool PendingInputGiven = false;             // --max-pending-input was given

  // --metrics [ADDRESS:]PORT; port 0: no endpoint.  An empty address is
  // 0.0.0.0.
  std::string MetricsAddress;
  std::uint16_t MetricsPort = 0;

  bool UnixModeGiven = false;  // --unix-mode was given (the mode: Server.UnixMode)

  // Confinement once started (daemon/Confinement.h): off with --no-confine;
  // --landlock-abi N uses Landlock of at most ABI N (0: none; -1: the
  // kernel's own).
  bool Confine = true;
  int LandlockAbi = -1;

  // --check [tls:][HOST][:PORT] or --check unix:PATH, --tls-ca FILE and
  // --timeout SEC.
  bool CheckTls = false;
  std::string CheckCa;  // empty: the system's trusted CAs
  std::string CheckHost = "127.0.0.1";
  std::uint16_t CheckPort = 9300;
  std::string CheckUnixPath;  // empty: the check goes to CheckHost:CheckPort
  double CheckTimeout = 5.0;  // seconds
  bool TimeoutGiven = false;
};

// The parsed options, or the one-line reason they cannot be used (which
// names the option), in `error`.
std::optional<DaemonOptions> ParseOptions(int argc, char* const argv[], std::string& error);

}  // namespace pellark
