// Telling others that start-up is complete, and that the daemon is ending.
//
// StartupReport is the pipe between the shell's process and the detached
// daemon: the parent waits on it and ends with status 0 only once the child
// reports that it serves (the server listens and the first cycle's log lines
// are written); if the child ends first, the parent ends with the child's
// own status, after the child's report has reached the standard error they
// share.  NotifyService speaks the service manager's readiness protocol: one
// datagram to the AF_UNIX socket named by NOTIFY_SOCKET ("@name" for the
// abstract namespace), when that variable is set.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string_view>

#include "base/OwnedDescriptor.h"

namespace pellark {

class StartupReport {
 public:
  // How long the parent waits for the child's report.  Start-up takes
  // milliseconds; past this bound the parent reports the wait on standard
  // error and ends with status 1, leaving the child to go on.
  static constexpr std::chrono::seconds kWaitBound{30};

  StartupReport() = default;
  ~StartupReport();
  StartupReport(const StartupReport&) = delete;
  StartupReport& operator=(const StartupReport&) = delete;

  // Opens the pipe (before the fork).  False when it cannot: the daemon
  // then starts as it would without a report.
  bool Open();
  // In the parent after the fork: waits for the child's report or its end;
  // returns the status the parent ends with.
  int WaitInParent(pid_t child, const char* program);
  // In the child after the fork: forgets the parent's end.
  void BecomeChild();
  // In the child: start-up is complete.  Once; later calls do nothing.
  void Ready();

 private:
  OwnedDescriptor read_;
  OwnedDescriptor write_;

 public:
  // The child's end of the pipe (-1 when not open): kept when the child
  // closes what it inherited.
  int ChildDescriptor() const noexcept { return write_.Get(); }
};

// Sends `state` ("READY=1", "STOPPING=1") to the service manager when
// NOTIFY_SOCKET names one; otherwise does nothing.  Never fails and never
// waits: a socket that is full (a manager that stopped reading) drops it.
void NotifyService(std::string_view state) noexcept;

}  // namespace pellark
