#include "daemon/Options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <climits>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Numbers.h"

#ifndef PELLARK_VERSION
#error "PELLARK_VERSION comes from the build (CMake project version)"
#endif

namespace pellark {

namespace {

bool ParsePort(const std::string& text, std::uint16_t& port) {
  unsigned long long value = 0;
  if (!ParseUnsigned(text, 65535, value) || value == 0) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool IsAddressLiteral(const std::string& text) {
  unsigned char scratch[16];
  return ::inet_pton(AF_INET, text.c_str(), scratch) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), scratch) == 1;
}

// [HOST][:PORT], where an IPv6 host with a port is written [HOST]:PORT.
bool ParseTarget(const std::string& text, std::string& host, std::uint16_t& port) {
  std::string hostPart = text;
  std::string portPart;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    hostPart = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portPart = rest.substr(1);
      if (portPart.empty()) return false;
    }
  } else if (const std::size_t colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    hostPart = text.substr(0, colon);
    portPart = text.substr(colon + 1);
    if (portPart.empty()) return false;
  }
  if (!hostPart.empty()) host = hostPart;
  return portPart.empty() || ParsePort(portPart, port);
}

// A positive number of seconds, at most a day, at least `least`.
bool ParseSeconds(const std::string& text, double least, double& seconds) {
  return ParseDecimal(text, seconds) && seconds > 0 && seconds >= least && seconds <= 86400;
}

// The words of the command line, for an option whose value may stand in
// the next one (--check HOST:PORT).
struct Scan {
  int argc;
  char* const* argv;
  // The next word, if it is not an option: it is used up.
  std::optional<std::string> TakeNextWord() {
    if (optind < argc && argv[optind][0] != '-') return std::string(argv[optind++]);
    return std::nullopt;
  }
};

// One option: its names, its value, who uses it (an option only serving
// uses is an error with --check) and what it does with the value.  `apply`
// says nothing when the value is good, else why it is bad (the caller puts
// the option's name before it); its value is null only for an optional
// value not given.
using Reason = std::optional<std::string>;
struct OptionSpec {
  const char* name;
  char shortName;  // 0: none
  int argument;    // no_argument, required_argument or optional_argument
  enum class Use { Serve, Check, Any } use;
  Reason (*apply)(const char* value, DaemonOptions& options, Scan& scan);
};

constexpr Reason kGood = std::nullopt;

std::string Quoted(const std::string& value) {
  return "'" + value + "'";
}

Reason ApplyPort(const char* value, DaemonOptions& options, Scan&) {
  if (ParsePort(value, options.Server.Port)) return kGood;
  return Quoted(value) + " is not a port (1 to 65535)";
}

Reason ApplyBind(const char* value, DaemonOptions& options, Scan&) {
  if (!IsAddressLiteral(value)) return Quoted(value) + " is not an IPv4 or IPv6 address";
  options.Server.BindAddresses.emplace_back(value);
  return kGood;
}

Reason ApplyLog(const char* value, DaemonOptions& options, Scan&) {
  if (*value == '\0') return "the log needs a file name";
  options.LogName = value;
  return kGood;
}

Reason ApplyPidFile(const char* value, DaemonOptions& options, Scan&) {
  if (*value == '\0') return "the PID file needs a file name";
  options.PidFileName = value;
  return kGood;
}

Reason ApplyMaxConnections(const char* value, DaemonOptions& options, Scan&) {
  unsigned long long count = 0;
  if (!ParseUnsigned(value, SIZE_MAX, count) || count == 0) {
    return Quoted(value) + " is not a positive number";
  }
  options.Server.MaxConnections = static_cast<std::size_t>(count);
  return kGood;
}

Reason ApplyMaxPendingInput(const char* value, DaemonOptions& options, Scan&) {
  if (!ParseSize(value, options.Server.MaxPendingInput) || options.Server.MaxPendingInput == 0) {
    return Quoted(value) + " is not a size (bytes, or a number with k, M or G)";
  }
  options.PendingInputGiven = true;
  return kGood;
}

Reason ApplyShutdown(const char* value, DaemonOptions& options, Scan&) {
  const std::string_view rule = value;
  if (rule == "any") {
    options.Server.Shutdown = ShutdownRule::Any;
  } else if (rule == "local") {
    options.Server.Shutdown = ShutdownRule::Local;
  } else if (rule == "off") {
    options.Server.Shutdown = ShutdownRule::Off;
  } else {
    return Quoted(value) + " is not any, local or off";
  }
  return kGood;
}

// [ADDRESS:]PORT of a listener of the daemon's own (--metrics, --tls): an
// address literal, empty for the any address.
Reason ParseListener(const std::string& text, std::string& address, std::uint16_t& port) {
  std::string host;
  std::uint16_t parsed = 0;
  const bool bare = text.find_first_not_of("0123456789") == std::string::npos;
  if (bare ? !ParsePort(text, parsed)
           : !ParseTarget(text, host, parsed) || parsed == 0 || !IsAddressLiteral(host)) {
    return Quoted(text) + " is not [ADDRESS:]PORT (an IPv6 address as [ADDRESS]:PORT)";
  }
  address = host;
  port = parsed;
  return kGood;
}

Reason ApplyMetrics(const char* value, DaemonOptions& options, Scan&) {
  return ParseListener(value, options.MetricsAddress, options.MetricsPort);
}

Reason ApplyUnix(const char* value, DaemonOptions& options, Scan&) {
  if (*value == '\0') return "the socket needs a path";
  options.Server.UnixPath = value;
  return kGood;
}

Reason ApplyUnixMode(const char* value, DaemonOptions& options, Scan&) {
  const std::string text = value;
  unsigned mode = 0;
  bool octal = !text.empty() && text.size() <= 4;
  for (const char c : text) {
    octal = octal && c >= '0' && c <= '7';
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  if (!octal || mode > 0777) return Quoted(text) + " is not an octal file mode (0 to 0777)";
  options.Server.UnixMode = static_cast<mode_t>(mode);
  options.UnixModeGiven = true;
  return kGood;
}

Reason ApplyTls(const char* value, DaemonOptions& options, Scan&) {
  return ParseListener(value, options.Server.TlsAddress, options.Server.TlsPort);
}

// A file option's value: any non-empty name.
Reason ApplyFile(const char* value, std::string& file, const char* what) {
  if (*value == '\0') return std::string(what) + " needs a file name";
  file = value;
  return kGood;
}
Reason ApplyTlsCert(const char* value, DaemonOptions& options, Scan&) {
  return ApplyFile(value, options.Server.TlsFiles.Certificate, "the certificate");
}
Reason ApplyTlsKey(const char* value, DaemonOptions& options, Scan&) {
  return ApplyFile(value, options.Server.TlsFiles.Key, "the key");
}
Reason ApplyTlsClientCa(const char* value, DaemonOptions& options, Scan&) {
  return ApplyFile(value, options.Server.TlsFiles.ClientCa, "the client CA");
}
Reason ApplyTlsCa(const char* value, DaemonOptions& options, Scan&) {
  return ApplyFile(value, options.CheckCa, "the CA");
}

Reason ApplyIdleTimeout(const char* value, DaemonOptions& options, Scan&) {
  double seconds = 0;
  if (!ParseSeconds(value, 0.001, seconds)) return Quoted(value) + " is not a number of seconds";
  options.Server.IdleTimeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
  return kGood;
}

Reason ApplyNoConfine(const char*, DaemonOptions& options, Scan&) {
  options.Confine = false;
  return kGood;
}

Reason ApplyLandlockAbi(const char* value, DaemonOptions& options, Scan&) {
  unsigned long long abi = 0;
  if (!ParseUnsigned(value, 1000, abi)) return Quoted(value) + " is not an ABI number (0 and up)";
  options.LandlockAbi = static_cast<int>(abi);
  return kGood;
}

Reason ApplyCheck(const char* value, DaemonOptions& options, Scan& scan) {
  options.What = DaemonOptions::Action::Check;
  // The target may also be the next word: --check HOST[:PORT].
  std::string target = value != nullptr ? value : scan.TakeNextWord().value_or("");
  const std::string word = target;
  constexpr std::string_view kUnix = "unix:";
  if (target.rfind(kUnix, 0) == 0) {
    options.CheckUnixPath = target.substr(kUnix.size());
    if (options.CheckUnixPath.empty()) return Quoted(target) + " names no socket path";
    return kGood;
  }
  // tls:HOST:PORT probes over TLS.
  if (target.rfind("tls:", 0) == 0) {
    options.CheckTls = true;
    target.erase(0, 4);
  }
  if (!ParseTarget(target, options.CheckHost, options.CheckPort)) {
    return Quoted(word) + " is not [tls:][HOST][:PORT] or unix:PATH";
  }
  return kGood;
}

Reason ApplyTimeout(const char* value, DaemonOptions& options, Scan&) {
  if (!ParseSeconds(value, 0, options.CheckTimeout)) {
    return Quoted(value) + " is not a number of seconds";
  }
  options.TimeoutGiven = true;
  return kGood;
}

Reason ApplyTest(const char*, DaemonOptions& options, Scan&) {
  options.TestGiven = true;
  return kGood;
}

Reason ApplyForeground(const char*, DaemonOptions& options, Scan&) {
  options.Foreground = true;
  return kGood;
}

// Help and version are taken after the scan, since they win over the rest.
Reason ApplyNothing(const char*, DaemonOptions&, Scan&) {
  return kGood;
}

using Use = OptionSpec::Use;
constexpr OptionSpec kSpecs[] = {
    {"foreground", 'f', no_argument, Use::Serve, ApplyForeground},
    {"port", 'p', required_argument, Use::Serve, ApplyPort},
    {"bind", 'b', required_argument, Use::Serve, ApplyBind},
    {"log", 0, required_argument, Use::Serve, ApplyLog},
    {"max-connections", 0, required_argument, Use::Serve, ApplyMaxConnections},
    {"max-pending-input", 0, required_argument, Use::Serve, ApplyMaxPendingInput},
    {"shutdown", 0, required_argument, Use::Serve, ApplyShutdown},
    {"metrics", 0, required_argument, Use::Serve, ApplyMetrics},
    {"idle-timeout", 0, required_argument, Use::Serve, ApplyIdleTimeout},
    {"unix", 0, required_argument, Use::Serve, ApplyUnix},
    {"unix-mode", 0, required_argument, Use::Serve, ApplyUnixMode},
    {"tls", 0, required_argument, Use::Serve, ApplyTls},
    // The server's pair with --tls, the probe's own with --check=tls:.
    {"tls-cert", 0, required_argument, Use::Any, ApplyTlsCert},
    {"tls-key", 0, required_argument, Use::Any, ApplyTlsKey},
    {"tls-client-ca", 0, required_argument, Use::Serve, ApplyTlsClientCa},
    {"tls-ca", 0, required_argument, Use::Check, ApplyTlsCa},
    {"pid-file", 0, required_argument, Use::Serve, ApplyPidFile},
    {"test", 't', no_argument, Use::Serve, ApplyTest},
    {"no-confine", 0, no_argument, Use::Serve, ApplyNoConfine},
    {"landlock-abi", 0, required_argument, Use::Serve, ApplyLandlockAbi},
    {"check", 0, optional_argument, Use::Check, ApplyCheck},
    {"timeout", 0, required_argument, Use::Check, ApplyTimeout},
    {"version", 'V', no_argument, Use::Any, ApplyNothing},
    {"help", 'h', no_argument, Use::Any, ApplyNothing},
};
constexpr int kLongOnly = 256;  // getopt's code of kSpecs[i] without a short name: 256 + i

// getopt_long's view of the table.
struct GetoptTable {
  std::vector<option> longOptions;
  std::string shortOptions = ":";  // ':' first: a missing value is reported as ':'
  GetoptTable() {
    int index = 0;
    for (const OptionSpec& spec : kSpecs) {
      const int code = spec.shortName != 0 ? spec.shortName : kLongOnly + index;
      longOptions.push_back({spec.name, spec.argument, nullptr, code});
      if (spec.shortName != 0) {
        shortOptions += spec.shortName;
        if (spec.argument == required_argument) shortOptions += ':';
      }
      ++index;
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});
  }
};

const OptionSpec* SpecOf(int code) {
  if (code >= kLongOnly && code < kLongOnly + static_cast<int>(std::size(kSpecs))) {
    return &kSpecs[code - kLongOnly];
  }
  for (const OptionSpec& spec : kSpecs) {
    if (spec.shortName != 0 && spec.shortName == code) return &spec;
  }
  return nullptr;
}

// The option's name as the user wrote it, for messages.
std::string Named(const OptionSpec& spec, int longIndex) {
  if (longIndex >= 0 || spec.shortName == 0) return std::string("--") + spec.name;
  return std::string("-") + spec.shortName;
}

// Why a word getopt could not take is not an option here.
std::string Unknown(char* const argv[]) {
  const std::string word = argv[optind - 1];
  if (word.rfind("--", 0) == 0) {
    return optopt != 0 ? "option " + word.substr(0, word.find('=')) + " takes no value"
                       : "unknown option " + word;
  }
  return "unknown option -" + std::string(1, static_cast<char>(optopt));
}

}  // namespace

bool ParseSize(const std::string& text, std::size_t& size) {
  if (text.empty()) return false;
  unsigned long long multiple = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'k':
    case 'K':
      multiple = 1ULL << 10;
      break;
    case 'm':
    case 'M':
      multiple = 1ULL << 20;
      break;
    case 'g':
    case 'G':
      multiple = 1ULL << 30;
      break;
    default:
      break;
  }
  if (multiple != 1) digits.pop_back();
  unsigned long long value = 0;
  if (!ParseUnsigned(digits, SIZE_MAX / multiple, value)) return false;
  size = static_cast<std::size_t>(value * multiple);
  return true;
}

std::optional<DaemonOptions> ParseOptions(int argc, char* const argv[], std::string& error) {
  static const GetoptTable table;
  DaemonOptions options;
  options.Given = argc > 1;
  optind = 0;  // a fresh scan (GNU): the parser may run more than once
  opterr = 0;  // the messages are ours
  Scan scan{argc, argv};
  bool help = false;
  bool version = false;
  std::string serveOption;  // the first option given that only serving uses
  for (;;) {
    int longIndex = -1;
    const int code =
        ::getopt_long(argc, argv, table.shortOptions.c_str(), table.longOptions.data(), &longIndex);
    if (code == -1) break;
    if (code == ':') {
      error = "option " + std::string(argv[optind - 1]) + " needs a value";
      return std::nullopt;
    }
    const OptionSpec* spec = SpecOf(code);
    if (spec == nullptr) {
      error = Unknown(argv);
      return std::nullopt;
    }
    const std::string name = Named(*spec, longIndex);
    if (spec->use == Use::Serve && serveOption.empty()) serveOption = name;
    help = help || spec->shortName == 'h';
    version = version || spec->shortName == 'V';
    const char* value = optarg;
    if (value == nullptr && spec->argument != optional_argument) value = "";
    if (const Reason bad = spec->apply(value, options, scan)) {
      error = "option " + name + ": " + *bad;
      return std::nullopt;
    }
  }
  if (optind < argc) {
    error = "unexpected argument '" + std::string(argv[optind]) + "'";
    return std::nullopt;
  }
  // Help and version win over every other option; both start nothing.
  if (help || version) {
    options.What = help ? DaemonOptions::Action::Help : DaemonOptions::Action::Version;
    return options;
  }
  if (options.TestGiven && options.What != DaemonOptions::Action::Check) {
    options.What = DaemonOptions::Action::Test;
  }
  if (options.What == DaemonOptions::Action::Check && !serveOption.empty()) {
    error = "option " + serveOption + " does not apply to --check";
    return std::nullopt;
  }
  if (options.UnixModeGiven && options.Server.UnixPath.empty()) {
    error = "option --unix-mode: only with --unix";
    return std::nullopt;
  }
  if (!options.Confine && options.LandlockAbi >= 0) {
    error = "option --landlock-abi: not with --no-confine";
    return std::nullopt;
  }
  if (options.What != DaemonOptions::Action::Check && options.TimeoutGiven) {
    error = "option --timeout: only with --check";
    return std::nullopt;
  }
  if (!options.CheckCa.empty() && !options.CheckTls) {
    error = "option --tls-ca: only with --check=tls:HOST:PORT";
    return std::nullopt;
  }
  const TIdTlsFiles& tls = options.Server.TlsFiles;
  if (options.What == DaemonOptions::Action::Check) {
    if ((!tls.Certificate.empty() || !tls.Key.empty()) && !options.CheckTls) {
      error = std::string("option ") + (!tls.Certificate.empty() ? "--tls-cert" : "--tls-key") +
              ": only with --tls or --check=tls:HOST:PORT";
      return std::nullopt;
    }
    if (tls.Certificate.empty() != tls.Key.empty()) {
      error = "option --check=tls: a client certificate needs both --tls-cert and --tls-key";
      return std::nullopt;
    }
    return options;
  }
  if (options.Server.TlsPort != 0 && (tls.Certificate.empty() || tls.Key.empty())) {
    error = "option --tls: needs --tls-cert and --tls-key";
    return std::nullopt;
  }
  return options;
}

std::string UnusedTlsFiles(const TPellarkSettings& given, bool tlsServed) {
  const TIdTlsFiles& tls = given.TlsFiles;
  if (tlsServed || (tls.Certificate.empty() && tls.Key.empty() && tls.ClientCa.empty())) return "";
  return std::string("option ") +
         (!tls.Certificate.empty() ? "--tls-cert"
          : !tls.Key.empty()       ? "--tls-key"
                                   : "--tls-client-ca") +
         ": only with --tls (or a socket a service manager hands over for TLS)";
}

std::string UsageText(const std::string& program) {
  return "Usage: " + program +
         " [OPTION]...\n"
         "Serve the Pellark line protocol on TCP port 9300 and keep a heartbeat log.\n"
         "Without options it detaches from the shell, listens on 0.0.0.0:9300 and\n"
         "writes pellarkdaemon.log in the directory it was started from.\n"
         "\n"
         "  -f, --foreground           stay in the foreground; the console stays on\n"
         "                             standard output (for supervisors and containers)\n"
         "  -p, --port PORT            listen on PORT instead of 9300\n"
         "  -b, --bind ADDRESS         listen on ADDRESS (IPv4 or IPv6 literal) instead\n"
         "                             of 0.0.0.0; repeat for several addresses\n"
         "      --log FILE             write the activity log to FILE\n"
         "      --pid-file FILE        write the daemon's PID to FILE while it serves\n"
         "  -t, --test                 check the options and every file they name (the\n"
         "                             TLS pair, the directories of the log, the PID\n"
         "                             file and the socket) as a start would, serve\n"
         "                             nothing; exit 0, or 1 naming what is wrong\n"
         "      --max-connections N    hold at most N client connections at once\n"
         "      --max-pending-input SIZE\n"
         "                             let all clients' unfinished lines together hold\n"
         "                             at most SIZE bytes (k, M and G multiply by 1024)\n"
         "      --shutdown=WHO         who may stop the daemon with \"shutdown\": any\n"
         "                             peer (the default), local (loopback peers, on\n"
         "                             the Unix socket root and the daemon's user, and\n"
         "                             TLS peers with a verified client certificate)\n"
         "                             or off (nobody); for the others it is a line\n"
         "                             like any other\n"
         "      --unix PATH            serve the same protocol on a Unix stream socket\n"
         "                             at PATH too (a socket left there by a daemon\n"
         "                             that ended is replaced; anything else refused)\n"
         "      --unix-mode MODE       the socket file's mode, octal (default 0660)\n"
         "      --idle-timeout SEC     close a connection that sends nothing for SEC\n"
         "                             seconds (default: never)\n"
         "      --metrics [ADDRESS:]PORT\n"
         "                             serve Prometheus metrics on GET /metrics at\n"
         "                             ADDRESS (default 0.0.0.0), TCP port PORT\n"
         "      --tls [ADDRESS:]PORT   also serve the protocol over TLS (1.2 and 1.3) on\n"
         "                             ADDRESS (default 0.0.0.0), TCP port PORT\n"
         "      --tls-cert FILE        the TLS certificate chain (PEM), read again once\n"
         "                             changed and at SIGHUP\n"
         "      --tls-key FILE         the TLS private key (PEM), the same\n"
         "      --tls-client-ca FILE   require TLS clients to present a certificate that\n"
         "                             verifies against the CAs in FILE (PEM); with\n"
         "                             --shutdown=local those may stop the daemon\n"
         "      --no-confine           serve without confinement (no Landlock, no seccomp\n"
         "                             filter): the daemon may then reach whatever its\n"
         "                             user may\n"
         "      --landlock-abi N       confine with Landlock of at most ABI N (0: none,\n"
         "                             the seccomp filter alone)\n"
         "      --check[=[tls:][HOST][:PORT]]\n"
         "      --check=unix:PATH      probe a running daemon (default 127.0.0.1:9300;\n"
         "                             tls:: over TLS; unix:PATH: on its Unix socket at\n"
         "                             PATH) and print one status line; exit 0 if it\n"
         "                             answers\n"
         "      --tls-ca FILE          trust the CAs in FILE for --check=tls: (default:\n"
         "                             the system's trusted CAs); --tls-cert and\n"
         "                             --tls-key give the probe's own certificate\n"
         "      --timeout SEC          give --check SEC seconds (default 5)\n"
         "  -V, --version              print the version and exit\n"
         "  -h, --help                 print this help and exit\n"
         "\n"
         "Signals: SIGHUP recreates the log, SIGTERM ends the daemon.\n"
         "Socket activation: with LISTEN_PID and LISTEN_FDS set by a service manager,\n"
         "it serves the listening sockets handed to it, TCP or Unix; one named tls\n"
         "(LISTEN_FDNAMES) or on the port of --tls over TLS.  -p and -b must then\n"
         "name handed sockets; --unix and --tls name one or are opened as without it.\n"
         "Exit status: 0 on a normal end, 1 when an error ends it, 2 for bad options.\n";
}

std::string UsageErrorText(const std::string& program, const std::string& why) {
  return program + ": " + why + "\nTry '" + program + " --help' for more information.\n";
}

std::string VersionText(const std::string& program) {
  return program + " " PELLARK_VERSION "\n";
}

}  // namespace pellark
