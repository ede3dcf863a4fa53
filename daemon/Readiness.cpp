#include "daemon/Readiness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>

#include "base/Console.h"
#include "base/Wait.h"
#include "daemon/FatalReport.h"
#include "daemon/SignalFlags.h"

namespace pellark {

StartupReport::~StartupReport() = default;

bool StartupReport::Open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_ = OwnedDescriptor(ends[0]);
  write_ = OwnedDescriptor(ends[1]);
  return true;
}

// The child reports once it serves (the server listens and the first
// cycle's log lines are written).  If it ends first, the parent ends with
// the child's own status, once the child's report has reached the standard
// error they share.  Start-up takes milliseconds; kWaitBound is far above.
// The wait takes SIGTERM: the parent then ends at once, saying so, and the
// child goes on starting (it is detached: whoever stops the shell's process
// is not stopping the daemon).
int StartupReport::WaitInParent(pid_t child, const char* program) {
  write_.Close();
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  const std::string detached = "the detached process (PID " + std::to_string(child) + ")";
  const auto leave = [&](const std::string& why) {
    // As a fatal report goes: never waiting in the write, and for room at
    // most as long, in waits that SIGTERM ends.
    WriteStandardError(std::string(program) + ": " + why + "; it goes on starting\n",
                       kFatalReportPatience);
    return 1;
  };
  for (;;) {
    if (TerminateFlag.load() != 0) return leave("SIGTERM before a report from " + detached);
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return leave("no report from " + detached + " within " + std::to_string(kWaitBound.count()) +
                   " s");
    }
    const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                           static_cast<long>(left.count() % 1000000000)};
    pollfd wait{read_.Get(), POLLIN, 0};
    const int ready = Wait(&wait, 1, &timeout);
    if (ready < 0 && errno != EINTR) {
      return leave("no report from " + detached + " (" + std::strerror(errno) + ")");
    }
    if (ready <= 0) continue;  // a signal, or the bound
    char byte = 0;
    const ssize_t n = ::read(read_.Get(), &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1) return 0;  // serving
    break;                 // the end of the pipe: the child has ended
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}

void StartupReport::BecomeChild() {
  read_.Close();
}

void StartupReport::Ready() {
  // Empty when the pipe was never opened or the report has already been made; the close below is
  // what makes later calls do nothing.
  if (!write_) return;
  const char byte = 'R';
  while (::write(write_.Get(), &byte, 1) < 0 && errno == EINTR) {
  }
  write_.Close();
}

namespace {

// NOTIFY_SOCKET's address; false when it names none this daemon can use.
bool NotificationAddress(sockaddr_un& address, socklen_t& size) noexcept {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return false;
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  if (length >= sizeof address.sun_path || (name[0] != '/' && name[0] != '@')) return false;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';  // the abstract namespace
  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  return true;
}

// The socket KeepNotificationSocket connected, -1 before.  Stored once on
// the main thread before any other thread is made; read by any.
std::atomic<int> keptNotificationSocket{-1};

}  // namespace

void KeepNotificationSocket() noexcept {
  sockaddr_un address;
  socklen_t size = 0;
  if (keptNotificationSocket.load() >= 0 || !NotificationAddress(address, size)) return;
  OwnedDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket || ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    return;
  }
  // Never closed: it goes with the process.
  keptNotificationSocket.store(socket.Release());
}

void NotifyService(std::string_view state) noexcept {
  // Never waits: a manager whose socket is full (it stopped reading) loses
  // the message rather than holding the main loop.
  constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
  if (const int kept = keptNotificationSocket.load(); kept >= 0) {
    ::send(kept, state.data(), state.size(), kFlags);
    return;
  }
  sockaddr_un address;
  socklen_t size = 0;
  if (!NotificationAddress(address, size)) return;
  const OwnedDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return;
  ::sendto(socket.Get(), state.data(), state.size(), kFlags,
           reinterpret_cast<const sockaddr*>(&address), size);
}

std::string AddressWithPort(const std::string& address, std::uint16_t port) {
  const bool six = address.find(':') != std::string::npos;
  return (six ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

ServiceStatus::ServiceStatus() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  enabled_ = name != nullptr && name[0] != '\0';
}

void ServiceStatus::Describe(std::string listening) {
  if (!enabled_) return;
  listening_ = std::move(listening);
}

void ServiceStatus::Report(const TIdTCPServer& server, bool ready) const {
  if (!enabled_) return;
  std::string message = ready ? "READY=1" : "";
  // A server a client's "shutdown" stopped keeps the status that says so.
  if (!stopping_.load(std::memory_order_acquire) && server.Active()) {
    const TIdServerCounts counts = server.Counts();
    // The tallies are summed in 64 bits, the type of the initial value, whatever the width of the
    // elements.
    const std::uint64_t lines =
        std::accumulate(counts.Tallies.begin(), counts.Tallies.end(), std::uint64_t{0});
    // A newline separates the assignments in one datagram, so it is needed only when READY=1 comes
    // first.
    message += (ready ? "\nSTATUS=Serving " : "STATUS=Serving ") + listening_ +
               "; clients held: " + std::to_string(counts.Open) +
               "; lines served: " + std::to_string(lines);
  }
  // With the server stopped and ready false nothing was composed, and nothing is sent.
  if (!message.empty()) NotifyService(message);
}

void ServiceStatus::ShutdownBegun() noexcept {
  // Set before the message goes out, so that a Report which begins after it cannot replace the
  // stopping status with a serving one.
  stopping_.store(true, std::memory_order_release);
  NotifyService(
      "STOPPING=1\nSTATUS=Stopping: a client's \"shutdown\"; the daemon ends at its next "
      "heartbeat");
}

}  // namespace pellark
