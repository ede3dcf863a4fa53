#include "daemon/Options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#ifndef PELLARK_VERSION
#error "PELLARK_VERSION comes from the build (CMake project version)"
#endif

namespace pellark {

namespace {

enum LongOnly {
  kLog = 256,
  kCheck,
  kTimeout,
  kMaxConnections,
  kMaxPendingInput,
  kShutdown,
  kMetrics,
  kIdleTimeout,
  kPidFile
};

const option kOptions[] = {
    {"foreground", no_argument, nullptr, 'f'},
    {"port", required_argument, nullptr, 'p'},
    {"bind", required_argument, nullptr, 'b'},
    {"log", required_argument, nullptr, kLog},
    {"max-connections", required_argument, nullptr, kMaxConnections},
    {"max-pending-input", required_argument, nullptr, kMaxPendingInput},
    {"shutdown", required_argument, nullptr, kShutdown},
    {"metrics", required_argument, nullptr, kMetrics},
    {"idle-timeout", required_argument, nullptr, kIdleTimeout},
    {"pid-file", required_argument, nullptr, kPidFile},
    {"check", optional_argument, nullptr, kCheck},
    {"timeout", required_argument, nullptr, kTimeout},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
constexpr const char* kShortOptions = ":fp:b:Vh";

bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && value <= max;
}

bool ParsePort(const std::string& text, std::uint16_t& port) {
  unsigned long long value = 0;
  if (!ParseNumber(text, 65535, value) || value == 0) return false;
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

// A positive number of seconds, at most a day.
bool ParseSeconds(const std::string& text, double& seconds) {
  char* end = nullptr;
  errno = 0;
  seconds = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && errno == 0 && seconds > 0 && seconds <= 86400;
}

// The option's name as the user wrote it, for messages.
std::string Named(int code, int longIndex) {
  if (longIndex >= 0) return std::string("--") + kOptions[longIndex].name;
  for (const option& o : kOptions) {
    if (o.name != nullptr && o.val == code) {
      return code < 256 ? std::string("-") + static_cast<char>(code) : std::string("--") + o.name;
    }
  }
  return std::string("-") + static_cast<char>(code);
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
  if (!ParseNumber(digits, SIZE_MAX / multiple, value)) return false;
  size = static_cast<std::size_t>(value * multiple);
  return true;
}

std::optional<DaemonOptions> ParseOptions(int argc, char* const argv[], std::string& error) {
  DaemonOptions options;
  optind = 0;  // a fresh scan (GNU): the parser may run more than once
  opterr = 0;  // the messages are ours
  bool help = false;
  bool version = false;
  std::string serveOption;  // the first option given that only serving uses
  for (;;) {
    int longIndex = -1;
    const int code = ::getopt_long(argc, argv, kShortOptions, kOptions, &longIndex);
    if (code == -1) break;
    const std::string value = optarg != nullptr ? optarg : "";
    const std::string name = Named(code, longIndex);
    auto bad = [&](const std::string& what) {
      error = "option " + name + ": " + what;
      return std::nullopt;
    };
    if (serveOption.empty() && code != kCheck && code != kTimeout && code != 'V' && code != 'h' &&
        code != ':' && code != '?') {
      serveOption = name;
    }
    switch (code) {
      case 'f':
        options.Foreground = true;
        break;
      case 'p':
        if (!ParsePort(value, options.Server.Port)) {
          return bad("'" + value + "' is not a port (1 to 65535)");
        }
        break;
      case 'b':
        if (!IsAddressLiteral(value)) {
          return bad("'" + value + "' is not an IPv4 or IPv6 address");
        }
        options.Server.BindAddresses.push_back(value);
        break;
      case kLog:
        if (value.empty()) return bad("the log needs a file name");
        options.LogName = value;
        break;
      case kPidFile:
        if (value.empty()) return bad("the PID file needs a file name");
        options.PidFileName = value;
        break;
      case kMaxConnections: {
        unsigned long long count = 0;
        if (!ParseNumber(value, SIZE_MAX, count) || count == 0) {
          return bad("'" + value + "' is not a positive number");
        }
        options.Server.MaxConnections = static_cast<std::size_t>(count);
        break;
      }
      case kMaxPendingInput:
        if (!ParseSize(value, options.Server.MaxPendingInput) ||
            options.Server.MaxPendingInput == 0) {
          return bad("'" + value + "' is not a size (bytes, or a number with k, M or G)");
        }
        options.PendingInputGiven = true;
        break;
      case kShutdown:
        if (value == "any") {
          options.Server.Shutdown = ShutdownRule::Any;
        } else if (value == "local") {
          options.Server.Shutdown = ShutdownRule::Local;
        } else if (value == "off") {
          options.Server.Shutdown = ShutdownRule::Off;
        } else {
          return bad("'" + value + "' is not any, local or off");
        }
        break;
      case kMetrics: {
        std::string host;
        std::uint16_t port = 0;
        const bool bare = value.find_first_not_of("0123456789") == std::string::npos;
        if (bare ? !ParsePort(value, port)
                 : !ParseTarget(value, host, port) || port == 0 || !IsAddressLiteral(host)) {
          return bad("'" + value + "' is not [ADDRESS:]PORT (an IPv6 address as [ADDRESS]:PORT)");
        }
        options.MetricsAddress = host;
        options.MetricsPort = port;
        break;
      }
      case kCheck: {
        options.What = DaemonOptions::Action::Check;
        // The target may also be the next word: --check HOST[:PORT].
        std::string target = value;
        if (optarg == nullptr && optind < argc && argv[optind][0] != '-') target = argv[optind++];
        if (!ParseTarget(target, options.CheckHost, options.CheckPort)) {
          return bad("'" + target + "' is not [HOST][:PORT]");
        }
        break;
      }
      case kTimeout: {
        double seconds = 0;
        if (!ParseSeconds(value, seconds)) return bad("'" + value + "' is not a number of seconds");
        options.CheckTimeout = seconds;
        options.TimeoutGiven = true;
        break;
      }
      case kIdleTimeout: {
        double seconds = 0;
        if (!ParseSeconds(value, seconds) || seconds < 0.001) {
          return bad("'" + value + "' is not a number of seconds");
        }
        options.Server.IdleTimeout =
            std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
        break;
      }
      case 'V':
        version = true;
        break;
      case 'h':
        help = true;
        break;
      case ':':
        error = "option " + std::string(argv[optind - 1]) + " needs a value";
        return std::nullopt;
      default: {
        const std::string word = argv[optind - 1];
        if (word.rfind("--", 0) == 0) {
          error = optopt != 0 ? "option " + word.substr(0, word.find('=')) + " takes no value"
                              : "unknown option " + word;
        } else {
          error = "unknown option -" + std::string(1, static_cast<char>(optopt));
        }
        return std::nullopt;
      }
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
  if (options.What == DaemonOptions::Action::Check && !serveOption.empty()) {
    error = "option " + serveOption + " does not apply to --check";
    return std::nullopt;
  }
  if (options.What != DaemonOptions::Action::Check && options.TimeoutGiven) {
    error = "option --timeout: only with --check";
    return std::nullopt;
  }
  return options;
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
         "      --max-connections N    hold at most N client connections at once\n"
         "      --max-pending-input SIZE\n"
         "                             let all clients' unfinished lines together hold\n"
         "                             at most SIZE bytes (k, M and G multiply by 1024)\n"
         "      --shutdown=WHO         who may stop the daemon with \"shutdown\": any\n"
         "                             peer (the default), local (loopback peers only)\n"
         "                             or off (nobody); for the others it is a line\n"
         "                             like any other\n"
         "      --idle-timeout SEC     close a connection that sends nothing for SEC\n"
         "                             seconds (default: never)\n"
         "      --metrics [ADDRESS:]PORT\n"
         "                             serve Prometheus metrics on GET /metrics at\n"
         "                             ADDRESS (default 0.0.0.0), TCP port PORT\n"
         "      --check[=[HOST][:PORT]]\n"
         "                             probe a running daemon (default 127.0.0.1:9300)\n"
         "                             and print one status line; exit 0 if it answers\n"
         "      --timeout SEC          give --check SEC seconds (default 5)\n"
         "  -V, --version              print the version and exit\n"
         "  -h, --help                 print this help and exit\n"
         "\n"
         "Signals: SIGHUP recreates the log, SIGTERM ends the daemon.\n"
         "Socket activation: with LISTEN_PID and LISTEN_FDS set by a service manager,\n"
         "it serves the listening sockets handed to it (-p and -b then cannot be used).\n"
         "Exit status: 0 on a normal end, 1 when an error ends it, 2 for bad options.\n";
}

std::string VersionText(const std::string& program) {
  return program + " " PELLARK_VERSION "\n";
}

}  // namespace pellark
