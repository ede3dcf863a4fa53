// Runs the real daemon binary for whole-program tests.
//
// Each test process lives in its own network namespace (PrivateNetwork.cpp),
// so port 9300 is always free there and tests run in parallel.  The harness
// makes the test process a child subreaper: when the daemon's parent exits
// after its fork, the detached child is re-parented to us, so we learn its
// PID and can wait for its exit status like any child's.  Every process is
// started here and ended (if still running) by its PID.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/NetTestSupport.h"
#include "tests/TestSupport.h"

namespace pellark::test {

using namespace std::chrono_literals;

struct LaunchOptions {
  std::vector<std::string> args;     // the daemon's options
  std::vector<std::string> wrapper;  // a command (from PATH) that runs the daemon
  std::string program;               // the daemon's binary (default: this build's)
  bool foreground = false;           // it does not detach (--foreground, --help, ...)
  bool failFork = false;             // preload the library that makes fork fail
  std::string preload;               // another library to preload (a path)
  int stdoutFd = -1;                 // descriptor to give as stdout (-1: a file)
  int stderrFd = -1;                 // descriptor to give as stderr (-1: a file)
  std::vector<std::string> env;      // extra NAME=value entries
  std::string workDir;               // where the daemon runs (default: the TempDir)
  std::string logName;               // the log's path as the test sees it (default: the
                                     // working directory's pellarkdaemon.log)
  uid_t uid = 0;                     // run as this user (0: as the test runs)
  rlim_t maxProcesses = 0;           // RLIMIT_NPROC of the daemon (0: inherited)
  rlim_t maxDescriptors = 0;         // RLIMIT_NOFILE of the daemon (0: inherited)
  std::string memoryGroup;           // a control group directory the daemon joins first
  int inheritFd = -1;                // left open (no close-on-exec) as descriptor inheritAs
  int inheritAs = -1;
  int closedFd = -1;            // closed for the daemon (0, 1, 2, or one the test's starter left)
  int handedFd = -1;            // handed over as descriptor 3, with LISTEN_FDS=1 and
                                // LISTEN_PID the daemon's (socket activation)
  std::vector<int> moreHanded;  // handed over after it, as 4, 5, ... (LISTEN_FDS counts them)
  int handedCopies = 1;         // descriptors handedFd is given as: 3, and copies after the others
  std::string handedNames;      // LISTEN_FDNAMES ("a:b"; empty: not set)

  // The daemon run with --foreground: it stays the launched process.
  static LaunchOptions Foreground() {
    LaunchOptions options;
    options.args = {"--foreground"};
    options.foreground = true;
    return options;
  }
};

// An exit status as waitpid reports it.
struct ExitStatus {
  bool exited = false;
  int code = -1;   // when exited
  int signal = 0;  // when killed by a signal
  bool Succeeded() const { return exited && code == 0; }
};

class DaemonProcess {
 public:
  // Starts the daemon in `dir`; when it detaches, waits for the parent to
  // end and, if it ended with status 0, finds the detached child.
  DaemonProcess(const TempDir& dir, LaunchOptions options = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // The exit status of the process started here (the daemon's parent, or
  // the daemon itself in the foreground).
  const ExitStatus& ParentStatus() const { return parentStatus_; }
  // How long the parent took to end.
  std::chrono::milliseconds ParentTime() const { return parentTime_; }
  // The serving process: the detached child, or the foreground daemon.
  pid_t Pid() const { return pid_; }

  void Signal(int signal) const;
  // SIGTERM, then WaitExit(limit).
  std::optional<ExitStatus> Terminate(std::chrono::milliseconds limit);
  // Waits (bounded) for the serving process to end; nullopt on time-out.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds limit);
  bool Running();

  // Connects to 127.0.0.1:9300, retrying until the server listens.
  Fd ConnectWhenListening(std::chrono::milliseconds limit = 5s) const;

  std::string Stdout() const { return ReadFile(stdoutPath_); }
  std::string Stderr() const { return ReadFile(stderrPath_); }
  std::string LogPath() const { return logPath_; }
  std::vector<std::string> LogLines() const;
  // Waits (bounded) until the log holds at least `count` lines.
  bool WaitForLogLines(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  // A copy of the daemon another user can run (the build tree may lie in a
  // home directory only its owner may enter, 0700 on Debian).
  std::unique_ptr<TempDir> programCopy_;
  std::string stdoutPath_;
  std::string stderrPath_;
  std::string logPath_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus parentStatus_;
  std::chrono::milliseconds parentTime_{0};
};

// A child process of `parent` (from /proc), or -1.
pid_t ChildOf(pid_t parent);

// Whether this test runs as the machine's root (not only as the root of a
// user namespace): only then can it run the daemon as another user.
bool HostRoot();

// The fatal report with the place's hex digits replaced by "########".
std::string MaskPlace(const std::string& report);

}  // namespace pellark::test
