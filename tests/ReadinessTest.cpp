// Whole-program tests of what the daemon tells a service manager through
// NOTIFY_SOCKET: READY=1 once it serves, STOPPING=1 when it begins to end
// (at once for a client's "shutdown"), and its status line at each
// heartbeat.  The real binary, each test in a network namespace of its own,
// the manager's socket a datagram socket of the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/DaemonHarness.h"
#include "tests/Emulator.h"
#include "tests/PrivateNetwork.h"
#include "tests/RequiredTools.h"
#include "tests/ShellScript.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

using NotificationTest = WholeProgramTest;

// A datagram socket of the test's own, as the service manager binds one.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  bool Bound() const { return bound_; }
  // Fills the socket's queue, as a manager that stopped reading leaves it.
  void Fill() {
    const Fd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    for (int i = 0; i < 100000; ++i) {
      if (::sendto(sender.Get(), "filler", 6, 0, reinterpret_cast<sockaddr*>(&address), length) < 0)
        break;
    }
  }
  // The next datagram, or "" after `limit`.
  std::string Next(std::chrono::milliseconds limit) {
    pollfd wait{fd_.Get(), POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buffer[256];
    const ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string name_;
  Fd fd_;
  bool bound_ = false;
};

class ReadinessTest : public WholeProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadinessTest, ReadyOnceServingThenStopping) {
  const bool abstract = GetParam();
  const std::string name =
      abstract ? "@pellark-test-" + std::to_string(::getpid()) : dir_.File("notify");
  NotifySocket manager(name);
  ASSERT_TRUE(manager.Bound());
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.env = {"NOTIFY_SOCKET=" + name};
  DaemonProcess daemon(dir_, launch);
  EXPECT_EQ(manager.Next(5s),
            "READY=1\nSTATUS=Serving 0.0.0.0:9300; clients held: 0; lines served: 0");
  EXPECT_GE(Connect(9300).Get(), 0) << "ready means listening";
  EXPECT_EQ(daemon.LogLines().size(), 2u) << "and the first cycle's lines written";
  daemon.Signal(SIGTERM);
  // Generous: under ThreadSanitizer the signal may wait for the pause's end.
  EXPECT_EQ(manager.Next(12s), "STOPPING=1");
  const auto status = daemon.WaitExit(12s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded());
  EXPECT_EQ(manager.Next(100ms), "") << "nothing else";
}

// The number of the system call thread `pid` waits in, from /proc (-1 when
// it runs or cannot be read).
long WaitingIn(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return -1;
  return std::strtol(text.c_str(), nullptr, 10);
}

// A manager that never reads: its full socket must not hold the main loop.
TEST_F(NotificationTest, AFullNotificationSocketNeverHoldsTheMainLoop) {
  SKIP_UNDER_EMULATOR(
      "/proc/PID/syscall shows the emulator's own system calls, the host's numbers");
  const std::string name = dir_.File("notify");
  NotifySocket manager(name);
  ASSERT_TRUE(manager.Bound());
  manager.Fill();
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.env = {"NOTIFY_SOCKET=" + name};
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.WaitForLogLines(2, 5s));
  // Past the readiness message, the main thread pauses (a wait that takes
  // its signals).
  auto pausing = [&] {
    const long call = WaitingIn(daemon.Pid());
#ifdef SYS_ppoll_time64
    if (call == SYS_ppoll_time64) return true;
#endif
    return call == SYS_ppoll;
  };
  EXPECT_TRUE(Eventually(pausing, 5s)) << "waiting in system call " << WaitingIn(daemon.Pid());
  ExpectSigtermEndsWithStatus0(daemon);
}

INSTANTIATE_TEST_SUITE_P(Names, ReadinessTest, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Abstract" : "Path"; });

// A foreground daemon that tells `manager` (a socket at dir/notify).
LaunchOptions Notifying(const TempDir& dir, std::vector<std::string> extra = {}) {
  LaunchOptions launch = LaunchOptions::Foreground();
  for (std::string& arg : extra) launch.args.push_back(std::move(arg));
  launch.env = {"NOTIFY_SOCKET=" + dir.File("notify")};
  return launch;
}

// At each heartbeat the status line is sent again with the counts of that
// moment: a SIGHUP starts the next cycle at once.
TEST_F(NotificationTest, TheStatusLineFollowsTheClientsAndTheLines) {
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.Bound());
  DaemonProcess daemon(dir_, Notifying(dir_));
  ASSERT_EQ(manager.Next(5s),
            "READY=1\nSTATUS=Serving 0.0.0.0:9300; clients held: 0; lines served: 0");
  const Fd first = Connect(9300);
  const Fd second = Connect(9300);
  EXPECT_EQ(Ask(first, "test\ntest\n", 16), "indeed\r\nindeed\r\n");
  EXPECT_EQ(Ask(second, "hello\ntest\n", 8), "indeed\r\n");
  daemon.Signal(SIGHUP);
  EXPECT_EQ(manager.Next(5s), "STATUS=Serving 0.0.0.0:9300; clients held: 2; lines served: 4");
  ExpectSigtermEndsWithStatus0(daemon);
}

struct AddressCase {
  const char* name;
  std::vector<std::string> args;
  bool handed;  // a listening socket on 127.0.0.1:9300 is handed over
  const char* listening;
  bool tls = false;  // a certificate and key (tls.crt, tls.key) are made first
  friend void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }
};

class StatusAddressTest : public WholeProgramTest,
                          public ::testing::WithParamInterface<AddressCase> {};

// The status line names the addresses the daemon serves.
TEST_P(StatusAddressTest, NamesWhatItServes) {
  const AddressCase& c = GetParam();
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.Bound());
  Fd listening;
  LaunchOptions launch = Notifying(dir_, c.args);
  if (c.handed) {
    listening = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(9300);
    ASSERT_EQ(::bind(listening.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(::listen(listening.Get(), SOMAXCONN), 0);
    launch.handedFd = listening.Get();
  }
  if (c.tls) {
#ifndef PELLARK_HAS_TLS
    GTEST_SKIP() << "built without the TLS module (PELLARK_TLS off)";
#endif
    REQUIRE_TOOL(Installed(dir_, "openssl"), "openssl");
    ASSERT_EQ(RunScript(dir_, "cd " + dir_.Path().string() +
                                  " && openssl req -x509 -newkey ec -pkeyopt "
                                  "ec_paramgen_curve:P-256 -nodes -keyout tls.key -out tls.crt "
                                  "-days 2 -subj /CN=localhost 2>/dev/null\n")
                  .status,
              0);
  }
  DaemonProcess daemon(dir_, launch);
  EXPECT_EQ(manager.Next(5s), std::string("READY=1\nSTATUS=Serving ") + c.listening +
                                  "; clients held: 0; lines served: 0");
  ExpectSigtermEndsWithStatus0(daemon);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusAddressTest,
    ::testing::Values(
        AddressCase{"Default", {}, false, "0.0.0.0:9300"},
        AddressCase{"BindAndPort",
                    {"-b", "127.0.0.1", "-b", "127.0.0.2", "-p", "9400"},
                    false,
                    "127.0.0.1:9400, 127.0.0.2:9400"},
        AddressCase{"MappedIpv4", {"-b", "::ffff:127.0.0.1"}, false, "[::ffff:127.0.0.1]:9300"},
        AddressCase{"Handed", {}, true, "127.0.0.1:9300"},
        AddressCase{
            "UnixBeside", {"--unix", "pellarkd.sock"}, false, "0.0.0.0:9300, unix:pellarkd.sock"},
        AddressCase{"TlsBeside",
                    {"--tls", "127.0.0.1:9443", "--tls-cert", "tls.crt", "--tls-key", "tls.key"},
                    false,
                    "0.0.0.0:9300, tls:127.0.0.1:9443",
                    true},
        AddressCase{"TlsBesideHanded",
                    {"--tls", "9443", "--tls-cert", "tls.crt", "--tls-key", "tls.key"},
                    true,
                    "127.0.0.1:9300, tls:0.0.0.0:9443",
                    true}),
    [](const auto& param) { return std::string(param.param.name); });

// A client's "shutdown" tells the manager at once that the end has begun,
// although the daemon itself ends only at its next cycle.
TEST_F(NotificationTest, ShutdownSaysStoppingAtOnce) {
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.Bound());
  DaemonProcess daemon(dir_, Notifying(dir_));
  ASSERT_NE(manager.Next(5s), "");
  const Fd client = Connect(9300);
  EXPECT_EQ(Ask(client, "shutdown\n", 15), "Shutting down\r\n");
  EXPECT_EQ(manager.Next(1s),
            "STOPPING=1\nSTATUS=Stopping: a client's \"shutdown\"; the daemon ends at its next "
            "heartbeat");
  EXPECT_TRUE(daemon.Running()) << "the daemon ends at its next cycle, not at once";
  EXPECT_EQ(manager.Next(20s), "STOPPING=1") << "and says so once more at its end";
  const auto status = daemon.WaitExit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded());
}

// A "shutdown" the rule refuses is an ordinary line: nothing is sent.
TEST_F(NotificationTest, ARefusedShutdownSaysNothing) {
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.Bound());
  DaemonProcess daemon(dir_, Notifying(dir_, {"--shutdown=off"}));
  ASSERT_NE(manager.Next(5s), "");
  const Fd client = Connect(9300);
  EXPECT_EQ(Ask(client, "shutdown\ntest\n", 8), "indeed\r\n");
  EXPECT_EQ(manager.Next(500ms), "");
  ExpectSigtermEndsWithStatus0(daemon);
}

// The watchdog's pings as the manager sees them: with WATCHDOG_USEC of 2 s,
// WATCHDOG=1 at least once a second through the 10 s pause, from the ready
// message on; none when WATCHDOG_PID names another process.
struct WatchdogCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> wrapper;
  bool pings;
  friend void PrintTo(const WatchdogCase& c, std::ostream* out) { *out << c.name; }
};

class WatchdogTest : public WholeProgramTest, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(WatchdogTest, PingsAtLeastEveryHalfOfItsTime) {
  const WatchdogCase& c = GetParam();
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.Bound());
  LaunchOptions launch = Notifying(dir_);
  for (const std::string& entry : c.env) launch.env.push_back(entry);
  launch.wrapper = c.wrapper;
  DaemonProcess daemon(dir_, launch);
  ASSERT_EQ(manager.Next(5s).rfind("READY=1\n", 0), 0u);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point ready = Clock::now();
  Clock::time_point last = ready;
  Clock::duration longest{};
  int pings = 0;
  // Well past a heartbeat's ping: the pause's own.
  while (Clock::now() - ready < 3500ms) {
    const std::string message = manager.Next(1500ms);
    if (message.empty()) continue;
    EXPECT_EQ(message, "WATCHDOG=1");
    longest = std::max(longest, Clock::now() - last);
    last = Clock::now();
    ++pings;
  }
  longest = std::max(longest, Clock::now() - last);
  if (c.pings) {
    EXPECT_GE(pings, 4);
    EXPECT_LE(longest, 1s + kSignalDelay)
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  } else {
    EXPECT_EQ(pings, 0);
  }
  ExpectSigtermEndsWithStatus0(daemon);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchdogTest,
    ::testing::Values(WatchdogCase{"Usec", {"WATCHDOG_USEC=2000000"}, {}, true},
                      // The shell that execs the daemon keeps its PID.
                      WatchdogCase{"UsecAndOwnPid",
                                   {"WATCHDOG_USEC=2000000"},
                                   {"sh", "-c", "WATCHDOG_PID=$$ exec \"$@\"", "sh"},
                                   true},
                      WatchdogCase{
                          "AnotherPid", {"WATCHDOG_USEC=2000000", "WATCHDOG_PID=1"}, {}, false},
                      WatchdogCase{"Nothing", {}, {}, false}),
    [](const auto& param) { return std::string(param.param.name); });

// The pings come from the main loop: a main thread held in a console line
// that nobody reads sends none, so the manager restarts such a daemon.
TEST_F(NotificationTest, AHeldMainThreadStopsTheWatchdogPings) {
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.Bound());
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const Fd reader(ends[0]);
  const Fd writer(ends[1]);
  ASSERT_GT(::fcntl(writer.Get(), F_SETPIPE_SZ, 4096), 0);
  LaunchOptions launch = Notifying(dir_);
  launch.env.push_back("WATCHDOG_USEC=400000");
  launch.stdoutFd = writer.Get();
  DaemonProcess daemon(dir_, launch);
  ASSERT_EQ(manager.Next(5s).rfind("READY=1\n", 0), 0u);
  ASSERT_EQ(manager.Next(1s), "WATCHDOG=1");
  // Console lines of commands until the pipe is full and a connection
  // thread waits in one; then the next cycle's console line (a SIGHUP, taken
  // by the main thread in its pause, starts it) holds the main thread.
  const Fd client = Connect(9300);
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "test\n";
  ASSERT_TRUE(SendAll(client.Get(), lines));
  auto full = [&] {
    int queued = 0;
    return ::ioctl(reader.Get(), FIONREAD, &queued) == 0 && queued > 4096 - 22;
  };
  ASSERT_TRUE(Eventually(full, 5s));
  daemon.Signal(SIGHUP);
  // The pings stop once the main thread is held (bounded: pings that go on
  // end this loop at its count).
  int late = 0;
  while (late < 50 && !manager.Next(1000ms).empty()) ++late;
  EXPECT_LT(late, 50) << "the pings went on";
  EXPECT_EQ(manager.Next(1500ms), "") << "a ping while the main thread is held";
  EXPECT_TRUE(daemon.Running());
}

// A SIGTERM that comes while the main thread pings between two of the
// pause's waits (held there by the test) ends the pause as one taken in a
// wait does: at once, not when the 10 s run out.
TEST_F(NotificationTest, ASigtermBetweenThePausesWaitsEndsItAtOnce) {
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.Bound());
  LaunchOptions launch = Notifying(dir_);
  launch.env.push_back("WATCHDOG_USEC=400000");
  const std::string pause = dir_.File("pause");
  ASSERT_EQ(::mkdir(pause.c_str(), 0755), 0);
  launch.preload = PELLARK_PAUSEAT;
  // The heartbeat's ping goes by; the pause's first one is held.
  launch.env.insert(launch.env.end(), {"PELLARK_PAUSE_AT=ping", "PELLARK_PAUSE_SKIP=1",
                                       "PELLARK_PAUSE_DIR=" + pause});
  DaemonProcess daemon(dir_, launch);
  ASSERT_EQ(manager.Next(5s).rfind("READY=1\n", 0), 0u);
  ASSERT_TRUE(Eventually([&] { return ::access((pause + "/paused").c_str(), F_OK) == 0; }, 5s))
      << "never pinged in the pause";
  daemon.Signal(SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  WriteFile(pause + "/go", "");
  const auto status = daemon.WaitExit(12s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded());
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s + kSignalDelay);
}

// A standard error nobody reads (a stopped journal, a pipe whose reader
// hangs), full before the daemon starts: the daemon's own end of it, and
// the test's end, which it never reads.
struct FullStandardError {
  Fd daemonEnd;
  Fd testEnd;
  // "DEVICE:INODE" of the daemon's end, as a service manager names its
  // journal stream.
  std::string Stream() const {
    struct stat info {};
    if (::fstat(daemonEnd.Get(), &info) != 0) return "";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  }
};

// A pipe (socket: a Unix stream socket, the journal's own kind) filled to
// the brim through a way in that does not block.
FullStandardError FillStandardError(bool socket) {
  int ends[2];
  FullStandardError full;
  if (socket) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return full;
    full.testEnd = Fd(ends[0]);
    full.daemonEnd = Fd(ends[1]);
    const std::string page(4096, '.');
    for (int i = 0; i < 100000; ++i) {
      if (::send(full.daemonEnd.Get(), page.data(), page.size(), MSG_DONTWAIT) < 0) break;
    }
    while (::send(full.daemonEnd.Get(), ".", 1, MSG_DONTWAIT) > 0) {
    }
    return full;
  }
  if (::pipe2(ends, O_CLOEXEC) != 0) return full;
  full.testEnd = Fd(ends[0]);
  full.daemonEnd = Fd(ends[1]);
  const Fd filler(
      ::open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK));
  const std::string page(4096, '.');
  for (int i = 0; i < 100000 && ::write(filler.Get(), page.data(), page.size()) > 0; ++i) {
  }
  while (::write(filler.Get(), ".", 1) > 0) {
  }
  return full;
}

// What the daemon wrote to `full` after the filling, once it has ended
// (the test's end read without waiting).
std::string WrittenAfterFilling(const FullStandardError& full) {
  ::fcntl(full.testEnd.Get(), F_SETFL, O_NONBLOCK);
  std::string got;
  char piece[65536];
  for (ssize_t n; (n = ::read(full.testEnd.Get(), piece, sizeof piece)) > 0;)
    got.append(piece, static_cast<std::size_t>(n));
  const std::size_t begin = got.find_first_not_of('.');
  return begin == std::string::npos ? "" : got.substr(begin);
}

struct FullStandardErrorCase {
  const char* name;
  bool socket;   // a Unix stream socket, else a pipe
  bool journal;  // JOURNAL_STREAM names it: the start's and the end's lines
  bool tls;      // a SIGHUP finds the TLS key replaced by one that does not fit
  friend void PrintTo(const FullStandardErrorCase& c, std::ostream* out) { *out << c.name; }
};

class FullStandardErrorTest : public WholeProgramTest,
                              public ::testing::WithParamInterface<FullStandardErrorCase> {};

// Nothing the main thread writes to standard error waits for its reader:
// with it full from the start, READY=1 comes, the watchdog is pinged, a
// SIGHUP's cycle (with a failed TLS reload's report) runs at once, and
// SIGTERM ends the daemon within a second, with status 0.
TEST_P(FullStandardErrorTest, NeverHoldsTheMainLoop) {
  const FullStandardErrorCase& c = GetParam();
#ifndef PELLARK_HAS_TLS
  if (c.tls) GTEST_SKIP() << "built without the TLS module (PELLARK_TLS off)";
#endif
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.Bound());
  std::vector<std::string> extra;
  if (c.tls) {
    REQUIRE_TOOL(Installed(dir_, "openssl"), "openssl");
    ASSERT_EQ(RunScript(dir_, "cd " + dir_.Path().string() +
                                  " && for k in tls other; do openssl genpkey -algorithm EC"
                                  " -pkeyopt ec_paramgen_curve:P-256 -out $k.key; done"
                                  " && openssl req -x509 -new -key tls.key -out tls.crt -days 2"
                                  " -subj /CN=localhost 2>&1\n")
                  .status,
              0);
    extra = {"--tls",     "127.0.0.1:9443",    "--tls-cert", dir_.File("tls.crt"),
             "--tls-key", dir_.File("tls.key")};
  }
  const FullStandardError full = FillStandardError(c.socket);
  ASSERT_GE(full.daemonEnd.Get(), 0);
  LaunchOptions launch = Notifying(dir_, extra);
  launch.env.push_back("WATCHDOG_USEC=2000000");  // a ping every half second
  if (c.journal) launch.env.push_back("JOURNAL_STREAM=" + full.Stream());
  launch.stderrFd = full.daemonEnd.Get();
  DaemonProcess daemon(dir_, launch);
  EXPECT_EQ(manager.Next(5s).rfind("READY=1\n", 0), 0u) << "no READY=1";
  // The next datagrams up to one that starts with `what` (bounded).
  auto seen = [&](const std::string& what, int& pings) {
    for (int i = 0; i < 40; ++i) {
      const std::string next = manager.Next(5s);
      if (next.empty()) return false;
      if (next == "WATCHDOG=1") ++pings;
      if (next.rfind(what, 0) == 0) return true;
    }
    return false;
  };
  int pings = 0;
  EXPECT_TRUE(seen("WATCHDOG=1", pings)) << "no watchdog ping";
  if (c.tls) {
    ASSERT_EQ(RunScript(dir_, "cd " + dir_.Path().string() + " && cp other.key tls.key\n").status,
              0);
  }
  daemon.Signal(SIGHUP);
  EXPECT_TRUE(seen("STATUS=", pings)) << "no cycle after the SIGHUP";
  EXPECT_TRUE(seen("WATCHDOG=1", pings)) << "no watchdog ping after the SIGHUP's cycle";
  if (c.tls) {
    EXPECT_TRUE(Eventually([&] {
      return daemon.Stdout().find("TLS files not reloaded") != std::string::npos;
    })) << "the reload did not fail";
  }
  daemon.Signal(SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  const auto status = daemon.WaitExit(3s + kSignalDelay);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s + kSignalDelay);
  EXPECT_TRUE(status->Succeeded()) << "status " << status->code;
  EXPECT_EQ(WrittenAfterFilling(full), "") << "a line into a full standard error";
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, FullStandardErrorTest,
    ::testing::Values(FullStandardErrorCase{"JournalPipe", false, true, false},
                      FullStandardErrorCase{"JournalSocket", true, true, false},
                      FullStandardErrorCase{"PipeAndATlsReload", false, false, true},
                      FullStandardErrorCase{"JournalSocketAndATlsReload", true, true, true}),
    [](const auto& param) { return std::string(param.param.name); });

// Whether the thread `pid` waits in a wait that takes signals (ppoll).
bool WaitsTakingSignals(pid_t pid) {
  const long call = WaitingIn(pid);
#ifdef SYS_ppoll_time64
  if (call == SYS_ppoll_time64) return true;
#endif
  return call == SYS_ppoll;
}

// What the ppoll `pid` waits in asks of its first descriptor (POLLIN,
// POLLOUT), read from the process's memory; -1 when it waits in none.
int PolledEvents(pid_t pid) {
  if (!WaitsTakingSignals(pid)) return -1;
  std::istringstream call(ReadFile("/proc/" + std::to_string(pid) + "/syscall"));
  long number = 0;
  std::string descriptors;  // the first argument: the pollfd array's address
  if (!(call >> number >> descriptors)) return -1;
  const Fd memory(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  pollfd first{};
  const auto address = static_cast<off_t>(std::strtoull(descriptors.c_str(), nullptr, 16));
  if (memory.Get() < 0 || ::pread(memory.Get(), &first, sizeof first, address) != sizeof first) {
    return -1;
  }
  return first.events;
}

// An error that ends the daemon waits for a full standard error a bounded
// time: a reader that comes back meanwhile gets the whole report, and one
// that never does lets the daemon end with its status about a second later.
TEST_F(FullStandardErrorTest, AFatalReportWaitsABoundedTime) {
  SKIP_UNDER_EMULATOR(
      "/proc/PID/syscall shows the emulator's own system calls, the host's numbers");
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "the reader comes back" : "nobody reads");
    TempDir dir;
    const FullStandardError full = FillStandardError(false);
    ASSERT_GE(full.daemonEnd.Get(), 0);
    LaunchOptions launch = LaunchOptions::Foreground();
    launch.args.push_back("--bind=192.0.2.77");  // not an address of the namespace
    launch.stderrFd = full.daemonEnd.Get();
    const auto started = std::chrono::steady_clock::now();
    DaemonProcess daemon(dir, launch);
    std::string report;
    std::optional<ExitStatus> status;
    if (reads) {
      // Once the main thread waits (its wait takes signals), the reader
      // takes everything.
      ASSERT_TRUE(Eventually([&] { return WaitsTakingSignals(daemon.Pid()); }));
      report = WrittenAfterFilling(full);
      ASSERT_TRUE(Eventually([&] {
        report += WrittenAfterFilling(full);
        return (status = daemon.WaitExit(0ms)).has_value();
      }));
    }
    if (!status) status = daemon.WaitExit(5s);
    ASSERT_TRUE(status.has_value()) << "the report waits without a bound";
    EXPECT_TRUE(status->exited && status->code == 1);
    report += WrittenAfterFilling(full);
    if (reads) {
      EXPECT_EQ(report.rfind("Exception EIdSocketError in module <unknown> at ", 0), 0u) << report;
      EXPECT_NE(report.find("Cannot assign requested address\n"), std::string::npos) << report;
    } else {
      EXPECT_EQ(report, "");
      EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "it did not wait at all";
    }
  }
}

// The shell's process, waiting for the report of the detached one, which is
// held before it (at the lock of its log) by the preloaded pause.
class HeldReportTest : public WholeProgramTest {
 protected:
  ~HeldReportTest() override {
    if (detached_ > 0) {
      ::kill(detached_, SIGKILL);
      ::waitpid(detached_, nullptr, 0);  // ours once the shell's process has ended
    }
  }

  // Starts the shell's process with standard error `stderrFd` (-1: the
  // harness's file), the detached process held for `holdMs` milliseconds
  // (0: until Release); once that one is held, its PID.
  pid_t StartHeld(int stderrFd, int holdMs) {
    pause_ = dir_.File("pause");
    std::filesystem::create_directory(pause_);
    LaunchOptions launch;
    launch.foreground = true;  // the harness watches the shell's process itself
    launch.stderrFd = stderrFd;
    launch.preload = PELLARK_PAUSEAT;
    launch.env = {"PELLARK_PAUSE_AT=lock", "PELLARK_PAUSE_SUFFIX=pellarkdaemon.log",
                  "PELLARK_PAUSE_DIR=" + pause_};
    if (holdMs > 0) launch.env.push_back("PELLARK_PAUSE_HOLD_MS=" + std::to_string(holdMs));
    shell_ = std::make_unique<DaemonProcess>(dir_, launch);
    if (!Eventually([&] { return std::filesystem::exists(pause_ + "/paused"); }, 10s)) return -1;
    detached_ = ChildOf(shell_->Pid());
    return detached_;
  }
  void Release() const { std::ofstream(pause_ + "/go").put('\n'); }

  // Waits until the shell's process waits in a ppoll for `events` on its
  // first descriptor: POLLIN, the report's pipe; POLLOUT, standard error.
  ::testing::AssertionResult WaitsFor(short events, std::chrono::milliseconds limit) const {
    if (Eventually([&] { return PolledEvents(shell_->Pid()) == events; }, limit)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the shell's process waits in system call " << WaitingIn(shell_->Pid());
  }

  std::unique_ptr<DaemonProcess> shell_;

 private:
  std::string pause_;
  pid_t detached_ = -1;
};

// The shell's process, when the detached one has not reported within the
// bound: its line on a full standard error waits for room as a fatal
// report does, in a wait SIGTERM ends, and it ends with status 1.  The
// detached process is held for longer than the bound.
class NoReportLineTest : public HeldReportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NoReportLineTest, WaitsForRoomInAWaitSigtermEnds) {
  SKIP_UNDER_EMULATOR(
      "/proc/PID/syscall shows the emulator's own system calls, the host's numbers");
  const bool reads = GetParam();
  const FullStandardError full = FillStandardError(false);
  ASSERT_GE(full.daemonEnd.Get(), 0);
  const pid_t detached = StartHeld(full.daemonEnd.Get(), 90000);
  ASSERT_GT(detached, 0);
  ASSERT_TRUE(WaitsFor(POLLOUT, 40s));
  std::string line;
  if (reads) {
    line = WrittenAfterFilling(full);
  } else {
    shell_->Signal(SIGTERM);
  }
  const std::optional<ExitStatus> status = shell_->WaitExit(reads ? 5s : 500ms);
  ASSERT_TRUE(status.has_value()) << (reads ? "it waits on" : "SIGTERM did not end its wait");
  EXPECT_TRUE(status->exited && status->code == 1);
  line += WrittenAfterFilling(full);
  if (reads) {
    EXPECT_EQ(line, "daemon: no report from the detached process (PID " + std::to_string(detached) +
                        ") within 30 s; it goes on starting\n");
  } else {
    EXPECT_EQ(line, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Reader, NoReportLineTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return row.param ? "ComesBack" : "NeverComesSigtermComes";
                         });

// SIGTERM to the shell's process while it waits for the detached one's
// report: it ends at once with status 1, saying that the detached process
// goes on starting, and that one, not stopped, goes on to serve.
TEST_F(HeldReportTest, SigtermEndsTheWaitAndTheDetachedProcessGoesOn) {
  SKIP_UNDER_EMULATOR(
      "/proc/PID/syscall shows the emulator's own system calls, the host's numbers");
  const pid_t detached = StartHeld(-1, 0);
  ASSERT_GT(detached, 0);
  ASSERT_TRUE(WaitsFor(POLLIN, 5s));
  shell_->Signal(SIGTERM);
  const std::optional<ExitStatus> status = shell_->WaitExit(1s + kSignalDelay);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the report's wait";
  EXPECT_TRUE(status->exited && status->code == 1);
  EXPECT_EQ(shell_->Stderr(), "daemon: SIGTERM before a report from the detached process (PID " +
                                  std::to_string(detached) + "); it goes on starting\n");
  Release();
  const Fd client = shell_->ConnectWhenListening();
  ASSERT_GE(client.Get(), 0) << "the detached process does not serve";
  EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
}

// Clock ticks the main thread (whose id is the process's) has run, from /proc.
long MainThreadTicks(pid_t pid) {
  const std::string text =
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state (3) ... utime (14), stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// What the manager gets over `span`: the watchdog's pings and the longest
// time without one, and every other message.
struct Heard {
  int pings = 0;
  std::chrono::steady_clock::duration longestWithout{};
  std::vector<std::string> others;
};
Heard Listen(NotifySocket& manager, std::chrono::milliseconds span) {
  using Clock = std::chrono::steady_clock;
  Heard heard;
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  for (int i = 0; i < 100000 && Clock::now() - start < span; ++i) {
    const std::string message = manager.Next(100ms);
    if (message.empty()) continue;
    if (message != "WATCHDOG=1") {
      heard.others.push_back(message);
      continue;
    }
    heard.longestWithout = std::max(heard.longestWithout, Clock::now() - last);
    last = Clock::now();
    ++heard.pings;
  }
  heard.longestWithout = std::max(heard.longestWithout, Clock::now() - last);
  return heard;
}

// WATCHDOG_USEC outside 100 ms to 10 years: ignored, the journal's start
// line says so, and the main loop neither pings nor spins (1 us once had it
// wake and ping 10,000 times a second; 1200 years overflowed the pause's
// time into a wait that failed at once, on a whole core).
struct OutOfRangeCase {
  const char* name;
  const char* usec;
  friend void PrintTo(const OutOfRangeCase& c, std::ostream* out) { *out << c.name; }
};

class WatchdogOutOfRangeTest : public WholeProgramTest,
                               public ::testing::WithParamInterface<OutOfRangeCase> {};

TEST_P(WatchdogOutOfRangeTest, IsIgnoredAndSaidWithoutASpin) {
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.Bound());
  LaunchOptions launch = Notifying(dir_);
  const char* usec = GetParam().usec;
  launch.env.push_back(std::string("WATCHDOG_USEC=") + usec);
  launch.wrapper = {"sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\"",
                    "sh"};
  DaemonProcess daemon(dir_, launch);
  ASSERT_EQ(manager.Next(5s).rfind("READY=1\n", 0), 0u);
  const long before = MainThreadTicks(daemon.Pid());
  const Heard heard = Listen(manager, 3s);
  const long ran = MainThreadTicks(daemon.Pid()) - before;
  EXPECT_EQ(heard.pings, 0);
  EXPECT_TRUE(heard.others.empty()) << heard.others.front();
  // Under 1 % of 3 s (a tick is 10 ms).
  EXPECT_LT(ran, 3) << "the main thread ran " << ran << " ticks in 3 s";
  EXPECT_NE(
      daemon.Stderr().find(std::string("; from the service manager: a notification socket, "
                                       "WATCHDOG_USEC=") +
                           usec + " ignored (a watchdog takes 100 ms to 10 years); confinement: "),
      std::string::npos)
      << daemon.Stderr();
  ExpectSigtermEndsWithStatus0(daemon, 1s + kSignalDelay);
}

INSTANTIATE_TEST_SUITE_P(Values, WatchdogOutOfRangeTest,
                         ::testing::Values(OutOfRangeCase{"OneMicrosecond", "1"},
                                           OutOfRangeCase{"Four", "4"},
                                           OutOfRangeCase{"OneMillisecond", "1000"},
                                           OutOfRangeCase{"TwoToThe62", "4611686018427387904"},
                                           OutOfRangeCase{"Centuries", "40000000000000000"}),
                         [](const auto& param) { return std::string(param.param.name); });

// Every wait of the pause fails at once (the preloaded library's ppoll, as a
// kernel short of memory or a system-call filter would have it): the pause
// waits all the same, in another kind of wait, with its pings and its
// signals, and never spins (the failed wait's result once went unread, and
// the next wait followed at once).  Also when that other kind fails too.
struct FailedPauseCase {
  const char* name;
  std::vector<std::string> env;
  friend void PrintTo(const FailedPauseCase& c, std::ostream* out) { *out << c.name; }
};

class FailedPauseTest : public WholeProgramTest,
                        public ::testing::WithParamInterface<FailedPauseCase> {};

TEST_P(FailedPauseTest, WaitsWithoutASpinAndTakesItsSignals) {
  const FailedPauseCase& c = GetParam();
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.Bound());
  LaunchOptions launch = Notifying(dir_);
  launch.env.insert(launch.env.end(), c.env.begin(), c.env.end());
  launch.preload = PELLARK_FAILPAUSE;
  const bool watchdog = !c.env.empty() && c.env.front().rfind("WATCHDOG_USEC=", 0) == 0;
  DaemonProcess daemon(dir_, launch);
  ASSERT_EQ(manager.Next(5s).rfind("READY=1\n", 0), 0u);
  const long before = MainThreadTicks(daemon.Pid());
  const Heard heard = Listen(manager, 3s);
  const long ran = MainThreadTicks(daemon.Pid()) - before;
  EXPECT_TRUE(heard.others.empty()) << "a heartbeat within the pause: " << heard.others.front();
  EXPECT_EQ(daemon.LogLines().size(), 2u) << "the pause did not last";
  EXPECT_LT(ran, 3) << "the main thread ran " << ran << " ticks in 3 s";
  if (watchdog) {
    EXPECT_GE(heard.pings, 4);
    EXPECT_LE(heard.longestWithout, 1s + kSignalDelay);
  } else {
    EXPECT_EQ(heard.pings, 0);
  }
  // A SIGHUP starts the next cycle at once: its status line.
  daemon.Signal(SIGHUP);
  std::string next;
  for (int i = 0; i < 100 && (next.empty() || next == "WATCHDOG=1"); ++i) {
    next = manager.Next(1s + kSignalDelay);
    if (next.empty()) break;
  }
  EXPECT_EQ(next.rfind("STATUS=Serving ", 0), 0u) << next;
  ExpectSigtermEndsWithStatus0(daemon, 1s + kSignalDelay);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedPauseTest,
    ::testing::Values(FailedPauseCase{"NoWatchdog", {}},
                      FailedPauseCase{"Watchdog", {"WATCHDOG_USEC=2000000"}},
                      FailedPauseCase{"NoWatchdogAndNoSignalWait", {"PELLARK_FAIL_SIGWAIT=1"}},
                      FailedPauseCase{"WatchdogAndNoSignalWait",
                                      {"WATCHDOG_USEC=2000000", "PELLARK_FAIL_SIGWAIT=1"}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pellark::test
