#include "daemon/Options.h"

#include <getopt.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "daemon/OptionChecks.h"
#include "daemon/OptionTable.h"

namespace pellark {

namespace {

using Use = OptionSpec::Use;
constexpr int kLongOnly = 256;  // getopt's code of the i-th option without a short name: 256 + i

// getopt_long's view of the table.
struct GetoptTable {
  std::vector<option> longOptions;
  std::string shortOptions = ":";  // ':' first: a missing value is reported as ':'
  GetoptTable() {
    int index = 0;
    for (const OptionSpec& spec : OptionSpecs()) {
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
  const std::span<const OptionSpec> specs = OptionSpecs();
  if (code >= kLongOnly && code < kLongOnly + static_cast<int>(specs.size())) {
    return &specs[static_cast<std::size_t>(code - kLongOnly)];
  }
  for (const OptionSpec& spec : specs) {
    if (spec.shortName != 0 && spec.shortName == code) return &spec;
  }
  return nullptr;
}

// The option's name as the user wrote it, for messages.
std::string Named(const OptionSpec& spec, int longIndex) {
  // getopt_long sets the index only for a long option, so -1 means the short form was typed. A row
  // without a short name can only have been given in its long form.
  if (longIndex >= 0 || spec.shortName == 0) return std::string("--") + spec.name;
  return std::string("-") + spec.shortName;
}

// Why a word getopt could not take is not an option here.
std::string Unknown(char* const argv[]) {
  const std::string word = argv[optind - 1];
  if (word.rfind("--", 0) == 0) {
    // For a long option, optopt holds its code when the name is known but was given a value it
    // does not take, and 0 when the name is unknown. So "--help=x" gives "option --help takes no
    // value".
    return optopt != 0 ? "option " + word.substr(0, word.find('=')) + " takes no value"
                       : "unknown option " + word;
  }
  return "unknown option -" + std::string(1, static_cast<char>(optopt));
}

}  // namespace

std::optional<DaemonOptions> ParseOptions(int argc, char* const argv[], std::string& error) {
  static const GetoptTable table;
  DaemonOptions options;
  options.Given = argc > 1;
  optind = 0;  // a fresh scan (GNU): the parser may run more than once
  opterr = 0;  // the messages are ours
  OptionScan scan{argc, argv};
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
    if (const OptionSpec::Reason bad = spec->apply(value, options, scan)) {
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
  if (std::string why = CombinationError(options, serveOption); !why.empty()) {
    error = std::move(why);
    return std::nullopt;
  }
  return options;
}

}  // namespace pellark
