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

// Runs Prometheus's blackbox exporter in `dir` with the blackbox.yml there and
// asks it, through its own HTTP endpoint, for one probe of `target` with each
// of `modules`: a line "MODULE probe_success N" for each, in order.
inline ShellResult ProbeWithBlackboxExporter(const TempDir& dir, const std::string& target,
                                             const std::string& modules) {
  return RunScript(dir,
                   "cd \"$(dirname \"$0\")\"\n"
                   "prometheus-blackbox-exporter --config.file=blackbox.yml \\\n"
                   "  --web.listen-address=127.0.0.1:9115 >exporter.log 2>&1 &\n"
                   "exporter=$!\n"
                   "trap 'kill $exporter' EXIT\n"
                   "for _ in $(seq 50); do\n"
                   "  (exec 3<>/dev/tcp/127.0.0.1/9115) 2>/dev/null && break; sleep 0.1\n"
                   "done\n"
                   "for module in " +
                       modules +
                       "; do\n"
                       "  exec 3<>/dev/tcp/127.0.0.1/9115\n"
                       "  printf 'GET /probe?target=" +
                       target +
                       "&module=%s HTTP/1.0\\r\\n\\r\\n' $module >&3\n"
                       "  printf '%s ' $module; grep '^probe_success ' <&3\n"
                       "  exec 3<&-\n"
                       "done\n",
                   "bash");
}

}  // namespace pellark::test
