/*
 * Turns the text of each command line option into fields of DaemonOptions. ParseOptions builds
 * getopt's tables from OptionSpecs, finds the entry for each option met and calls its function,
 * which stores the value and returns nothing, or returns the reason it is bad, which ends the
 * parse. The small parsers at the top are shared by these functions. Rules between options are
 * left for later, so the functions mostly record what was given without looking at other fields.
 */
#include "daemon/OptionTable.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <climits>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/Numbers.h"
#include "daemon/Options.h"

namespace pellark {

std::optional<std::string> OptionScan::TakeNextWord() {
  // optind already stands on the word after the option being applied. Moving it on keeps getopt
  // from meeting the word again and ParseOptions from reporting it as an unexpected argument.
  if (optind < argc && argv[optind][0] != '-') return std::string(argv[optind++]);
  return std::nullopt;
}

namespace {

using Reason = OptionSpec::Reason;
using Scan = OptionScan;

bool ParsePort(const std::string& text, std::uint16_t& port) {
  unsigned long long value = 0;
  // The bound of 65535 keeps the cast below from losing bits. Zero is refused because MetricsPort
  // and TlsPort use it to mean that no listener was asked for.
  if (!ParseUnsigned(text, 65535, value) || value == 0) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool IsAddressLiteral(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms inet_pton writes. The bytes
  // are thrown away: only whether the text parses matters, and host names fail as nothing is
  // resolved.
  unsigned char scratch[16];
  return ::inet_pton(AF_INET, text.c_str(), scratch) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), scratch) == 1;
}

// [HOST][:PORT], where an IPv6 host with a port is written [HOST]:PORT.
bool ParseTarget(const std::string& text, std::string& host, std::uint16_t& port) {
  // Only the parts present in the text are stored, so the caller's defaults stand for the rest:
  // ":9400" sets the port and keeps the host.
  std::string hostPart = text;
  std::string portPart;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:9400" the bracket closes at index 4, so the host is the three characters "::1"
    // and the rest is ":9400".
    hostPart = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portPart = rest.substr(1);
      if (portPart.empty()) return false;
    }
  } else if (const std::size_t colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    // Reached only with exactly one colon. Text with two or more, such as "::1", stays whole as an
    // IPv6 host without a port.
    hostPart = text.substr(0, colon);
    portPart = text.substr(colon + 1);
    // A colon promises a port, so "host:" is an error and does not fall back to the default port.
    if (portPart.empty()) return false;
  }
  if (!hostPart.empty()) host = hostPart;
  return portPart.empty() || ParsePort(portPart, port);
}

// A positive number of seconds, at most a day, at least `least`.
bool ParseSeconds(const std::string& text, double least, double& seconds) {
  // The test against zero matters when least is 0, as --timeout passes it. The output may already
  // be overwritten when this fails.
  return ParseDecimal(text, seconds) && seconds > 0 && seconds >= least && seconds <= 86400;
}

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
  // Addresses add up when --bind is repeated, while a repeated --port replaces the earlier one.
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
  // With SIZE_MAX as the bound, the cast to size_t below cannot truncate.
  if (!ParseUnsigned(value, SIZE_MAX, count) || count == 0) {
    return Quoted(value) + " is not a positive number";
  }
  options.Server.MaxConnections = static_cast<std::size_t>(count);
  return kGood;
}

Reason ApplyMaxPendingInput(const char* value, DaemonOptions& options, Scan&) {
  // ParseSize accepts 0, so zero is refused here.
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
  // Parsing goes into locals, so the caller's address and port change only when the whole value is
  // good.
  std::string host;
  std::uint16_t parsed = 0;
  // Digits alone must be recognised as a port first, since ParseTarget would take "9400" for a
  // host name.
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
  // "0660" goes through 0, 6, 54 and 432. Once a character fails, octal stays false and the number
  // built from it is never used. Four digits can reach 07777, hence the separate upper limit
  // below.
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
  // The file is not opened here, so a name that does not exist still passes.
  if (*value == '\0') return std::string(what) + " needs a file name";
  file = value;
  return kGood;
}
Reason ApplyTlsCert(const char* value, DaemonOptions& options, Scan&) {
  // The probe's client certificate lands in the same field as the server's; CombinationError tells
  // the two uses apart by the action.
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
  // The least value of one millisecond keeps the rounding below from giving 0.
  if (!ParseSeconds(value, 0.001, seconds)) return Quoted(value) + " is not a number of seconds";
  // Adding 0.5 before the cast rounds to the nearest millisecond: 0.0016 seconds becomes 2.1 and
  // is stored as 2.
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
  // The limit of 1000 fits an int, and no accepted value can be -1, which is left to mean that the
  // option was not given.
  if (!ParseUnsigned(value, 1000, abi)) return Quoted(value) + " is not an ABI number (0 and up)";
  options.LandlockAbi = static_cast<int>(abi);
  return kGood;
}

Reason ApplyCheck(const char* value, DaemonOptions& options, Scan& scan) {
  options.What = DaemonOptions::Action::Check;
  // The target may also be the next word: --check HOST[:PORT].
  std::string target = value != nullptr ? value : scan.TakeNextWord().value_or("");
  // Kept whole for the error message, since the prefix is cut off target below. An empty target,
  // from a bare --check, parses well and leaves the default host and port in place.
  const std::string word = target;
  constexpr std::string_view kUnix = "unix:";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (target.rfind(kUnix, 0) == 0) {
    options.CheckUnixPath = target.substr(kUnix.size());
    if (options.CheckUnixPath.empty()) return Quoted(target) + " names no socket path";
    return kGood;
  }
  // tls:HOST:PORT probes over TLS.
  if (target.rfind("tls:", 0) == 0) {
    options.CheckTls = true;
    // "tls:localhost:9443" leaves "localhost:9443" for ParseTarget.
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
  // Only noted here: ParseOptions picks the action after the scan, so the order of --test and
  // --check does not matter.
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
// An option without a short name is known to getopt as 256 plus its index here, and ParseOptions
// maps the code back by the same index. Short names must be unique, and 'h' and 'V' are how it
// recognises help and version. Serve makes an option an error together with --check. The optional
// value of --check reaches getopt only when attached with '=', which is why ApplyCheck looks at
// the next word itself.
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

}  // namespace

std::span<const OptionSpec> OptionSpecs() {
  // The span points into a static table, so it stays valid for the whole run.
  return kSpecs;
}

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
  // A multiple other than 1 means a suffix letter was matched and has to go before the digits are
  // read.
  if (multiple != 1) digits.pop_back();
  unsigned long long value = 0;
  // Dividing the limit first keeps the product below from overflowing. "64k" gives 64 times 1024,
  // or 65536; on failure size is left untouched.
  if (!ParseUnsigned(digits, SIZE_MAX / multiple, value)) return false;
  size = static_cast<std::size_t>(value * multiple);
  return true;
}

}  // namespace pellark
