/*
 * Holds the rules that span several options, run once each value has been accepted on its own.
 * ParseOptions calls CombinationError last, after the action is settled and only when neither help
 * nor version was asked for. Both functions only read their arguments and return the text of the
 * first broken rule, or an empty string.
 */
#include "daemon/OptionChecks.h"

#include "daemon/Options.h"

namespace pellark {

std::string CombinationError(const DaemonOptions& options, const std::string& serveOption) {
  // This also refuses --test with --check, as the table marks --test as an option of serving.
  if (options.What == DaemonOptions::Action::Check && !serveOption.empty()) {
    return "option " + serveOption + " does not apply to --check";
  }
  if (options.UnixModeGiven && options.Server.UnixPath.empty()) {
    return "option --unix-mode: only with --unix";
  }
  // LandlockAbi starts at -1 and the option accepts no negative number, so 0 or more means it was
  // given.
  if (!options.Confine && options.LandlockAbi >= 0) {
    return "option --landlock-abi: not with --no-confine";
  }
  if (options.What != DaemonOptions::Action::Check && options.TimeoutGiven) {
    return "option --timeout: only with --check";
  }
  if (!options.CheckCa.empty() && !options.CheckTls) {
    return "option --tls-ca: only with --check=tls:HOST:PORT";
  }
  const TIdTlsFiles& tls = options.Server.TlsFiles;
  if (options.What == DaemonOptions::Action::Check) {
    if ((!tls.Certificate.empty() || !tls.Key.empty()) && !options.CheckTls) {
      return std::string("option ") + (!tls.Certificate.empty() ? "--tls-cert" : "--tls-key") +
             ": only with --tls or --check=tls:HOST:PORT";
    }
    // Both empty passes: a client certificate is optional for the probe.
    if (tls.Certificate.empty() != tls.Key.empty()) {
      return "option --check=tls: a client certificate needs both --tls-cert and --tls-key";
    }
    return "";
  }
  // A nonzero TlsPort means --tls was given, since port 0 is refused when parsed.
  if (options.Server.TlsPort != 0 && (tls.Certificate.empty() || tls.Key.empty())) {
    return "option --tls: needs --tls-cert and --tls-key";
  }
  return "";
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

}  // namespace pellark
