// OptionTable: the daemon's options, one entry each: its names, whether it
// takes a value, who uses it (serving, the probe, both) and what it does
// with its value, each value read and checked on its own.  What may not go
// together is daemon/OptionChecks.h's; the scan of the command line over the
// table is ParseOptions (daemon/Options.h).  Main thread: an option whose
// value may stand in the next word reads getopt's place in the scan.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace pellark {

struct DaemonOptions;

// The words of the command line, for an option whose value may stand in
// the next one (--check HOST:PORT).
struct OptionScan {
  int argc;
  char* const* argv;
  // The next word, if it is not an option: it is used up.
  std::optional<std::string> TakeNextWord();
};

// One option: its names, its value, who uses it (an option only serving
// uses is an error with --check) and what it does with the value.  `apply`
// says nothing when the value is good, else why it is bad (the caller puts
// the option's name before it); its value is null only for an optional
// value not given.
struct OptionSpec {
  using Reason = std::optional<std::string>;
  const char* name;
  char shortName;  // 0: none
  int argument;    // no_argument, required_argument or optional_argument
  enum class Use { Serve, Check, Any } use;
  Reason (*apply)(const char* value, DaemonOptions& options, OptionScan& scan);
};

// Every option, in the order getopt is told them.
std::span<const OptionSpec> OptionSpecs();

// "N", "Nk", "NM", "NG" (binary multiples); false if it is none of them or
// does not fit.
bool ParseSize(const std::string& text, std::size_t& size);

}  // namespace pellark
