// OptionChecks: which options may not go together, each rule named by the
// option it concerns: what serving uses is no option of the probe's, a
// value for a listener the options do not open, TLS files without their
// pair or without a TLS listener.  Plain functions of their arguments: any
// thread.
#pragma once

#include <string>

#include "server/PellarkSettings.h"

namespace pellark {

struct DaemonOptions;

// Why `options` (each value good, the action decided) cannot be used
// together, or "": the first rule broken, naming its option.
// `serveOption` is the first option given that only serving uses ("":
// none).
std::string CombinationError(const DaemonOptions& options, const std::string& serveOption);

// Why TLS files given (`given`: the options' settings) are not used when
// `tlsServed` is false (no --tls, no handed socket served over TLS), or "".
std::string UnusedTlsFiles(const TPellarkSettings& given, bool tlsServed);

}  // namespace pellark
