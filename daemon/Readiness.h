// Readiness: telling the shell's process (StartupReport, a pipe across the
// fork) and the service manager (NotifyService, ServiceStatus) that
// start-up is complete and that the daemon is ending.  Main thread, except
// where a member says otherwise.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/OwnedDescriptor.h"
#include "net/TIdTCPServer.h"

namespace pellark {

class StartupReport {
 public:
  // How long the parent waits; past it the parent says so on standard
  // error (as a fatal report goes there: daemon/FatalReport.h) and ends
  // with status 1, leaving the child to go on.
  static constexpr std::chrono::seconds kWaitBound{30};

  StartupReport() = default;
  ~StartupReport();
  StartupReport(const StartupReport&) = delete;
  StartupReport& operator=(const StartupReport&) = delete;

  // Opens the pipe (before the fork).  False when it cannot: the daemon
  // then starts as it would without a report.
  bool Open();
  // In the parent after the fork: waits for the child's report (0) or its
  // end (the child's own status); returns the status to end with.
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

// Connects a socket to NOTIFY_SOCKET, once, for every later NotifyService:
// a process confined from then on (daemon/Confinement.h) may no longer
// reach the manager's socket by its name.  Main thread, before any other
// thread is made; without NOTIFY_SOCKET, or when the connect fails, each
// message goes out on a socket of its own as before.
void KeepNotificationSocket() noexcept;

// An address and port as written to people: "192.0.2.1:9300",
// "[2001:db8::1]:9300".
std::string AddressWithPort(const std::string& address, std::uint16_t port);

// The daemon's line in its service manager's view ("STATUS=Serving
// 0.0.0.0:9300; clients held: 3; lines served: 1024"), sent with READY=1
// and at each heartbeat; without NOTIFY_SOCKET it holds and sends nothing.
class ServiceStatus {
 public:
  ServiceStatus();
  bool Enabled() const noexcept { return enabled_; }
  // The listeners served, as the status line names them
  // (ServedListeners, daemon/HandedSockets.h).  Only when enabled.
  void Describe(std::string listening);
  // Sends the line, with READY=1 before it when `ready`, the counts read
  // from `server` (one walk over its live connections); once a client's
  // "shutdown" has stopped the server, READY=1 alone if `ready`.
  void Report(const TIdTCPServer& server, bool ready) const;
  // A client's "shutdown" has begun the end: tells the manager at once
  // (STOPPING=1, and a status line that says so), and the status stays so.
  // On that client's thread; never fails and never waits.
  void ShutdownBegun() noexcept;

 private:
  bool enabled_ = false;
  std::string listening_;
  std::atomic<bool> stopping_{false};
};

}  // namespace pellark
