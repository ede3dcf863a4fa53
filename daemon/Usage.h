// Usage: the texts of the command line: --help, --version, and the two
// lines for options that cannot be used.  Plain functions of their
// arguments: any thread.
#pragma once

#include <string>

namespace pellark {

// The --help text, with `program` as the command's name.
std::string UsageText(const std::string& program);

// The two lines on standard error for options that cannot be used: `why`,
// then the hint to --help.
std::string UsageErrorText(const std::string& program, const std::string& why);

// The --version line.
std::string VersionText(const std::string& program);

}  // namespace pellark
