// Running a short shell script from a test: the clients of the README's
// recipes (nc, socat, monit, ...), each run as an operator would type it.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/TestSupport.h"

namespace pellark::test {

struct ShellResult {
  int status = -1;
  std::string output;
};

// Runs `script` with `shell` (bounded to 10 s: timeout ends the script's
// whole process group, what it started in the background too), output and
// errors captured.  The script is written into `dir`.
inline ShellResult RunScript(const TempDir& dir, const std::string& script,
                             const char* shell = "sh") {
  const std::string path = dir.File("recipe.sh");
  WriteFile(path, script);
  ShellResult result;
  const std::string command = std::string("timeout 10 ") + shell + " " + path + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) result.output += chunk;
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Whether `program` is on the PATH.
inline bool Installed(const TempDir& dir, const std::string& program) {
  return RunScript(dir, "command -v " + program + " >/dev/null\n").status == 0;
}

}  // namespace pellark::test
