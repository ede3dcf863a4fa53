// Whole-program tests of the daemon under a service manager: listening
// sockets handed over (socket activation), a restart on the same socket
// that refuses no client, and the guard on "shutdown".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <thread>

#include "tests/DaemonHarness.h"
#include "tests/MetricsClient.h"
#include "tests/RequiredTools.h"
#include "tests/ShellScript.h"
#include "tests/TestCertificates.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

using ServiceTest = WholeProgramTest;

// A socket of `type` bound to 127.0.0.1:9300; listening when `listen` is set.
Fd Bound9300(int type, bool listen) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = Loopback(9300);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fd();
  }
  if (listen && ::listen(fd.Get(), SOMAXCONN) != 0) return Fd();
  return fd;
}

LaunchOptions HandedOver(int fd, std::vector<std::string> extra = {}) {
  LaunchOptions options = LaunchOptions::Foreground();
  for (std::string& arg : extra) options.args.push_back(std::move(arg));
  options.handedFd = fd;
  return options;
}

bool Installed(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST_F(ServiceTest, ServesUnderSystemdSocketActivate) {
  REQUIRE_TOOL(Installed("systemd-socket-activate"), "systemd-socket-activate (systemd)");
  LaunchOptions options = LaunchOptions::Foreground();
  options.wrapper = {"systemd-socket-activate", "-l", "127.0.0.1:9300"};
  DaemonProcess daemon(dir_, options);
  // The tool listens at once and starts the daemon at the first connection.
  const Fd client = daemon.ConnectWhenListening();
  ASSERT_GE(client.Get(), 0);
  EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
  EXPECT_EQ(daemon.Stdout().find("Test command received\n") != std::string::npos, true)
      << daemon.Stdout();
  ExpectSigtermEndsWithStatus0(daemon);
}

TEST_F(ServiceTest, ServesAHandedSocketAndLeavesItListeningAtTheEnd) {
  const Fd listening = Bound9300(SOCK_STREAM, true);
  ASSERT_GE(listening.Get(), 0);
  {
    DaemonProcess daemon(dir_, HandedOver(listening.Get()));
    ASSERT_TRUE(daemon.WaitForLogLines(1, 5s));
    const Fd client = Connect(9300);
    EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
    ExpectSigtermEndsWithStatus0(daemon);
  }
  // The socket still listens: a client now waits in its queue.
  const Fd waiting = Connect(9300);
  EXPECT_GE(waiting.Get(), 0);
}

// One listening socket handed twice (LISTEN_FDS=2, descriptors 3 and 4 the
// same socket): both poll readable for each client and one accept takes
// it; the other finds nothing pending and the listener goes on.  Every
// client is served and SIGTERM ends the daemon at once: no accept waits.
TEST_F(ServiceTest, TheSameSocketHandedTwiceIsServedAndEndsAtSigterm) {
  const Fd listening = Bound9300(SOCK_STREAM, true);
  ASSERT_GE(listening.Get(), 0);
  LaunchOptions options = HandedOver(listening.Get());
  options.handedCopies = 2;
  DaemonProcess daemon(dir_, options);
  ASSERT_TRUE(daemon.WaitForLogLines(1, 5s)) << daemon.Stderr();
  for (int i = 0; i < 3; ++i) {
    const Fd client = Connect(9300);
    EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n") << "client " << i;
  }
  const auto sent = std::chrono::steady_clock::now();
  ExpectSigtermEndsWithStatus0(daemon, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s + kSignalDelay);
}

// A handed socket costs the connection cap what a socket of the daemon's
// own does: under the same descriptor limit both get the same cap.
TEST_F(ServiceTest, AHandedSocketIsCountedOnceAmongTheDescriptorsHeld) {
#ifndef PELLARK_HAS_METRICS
  GTEST_SKIP() << "the cap is read from the metrics endpoint";
#endif
  double cap[2] = {-1, -1};
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed" : "bound");
    const Fd listening = handed ? Bound9300(SOCK_STREAM, true) : Fd();
    LaunchOptions launch = handed ? HandedOver(listening.Get()) : LaunchOptions::Foreground();
    // Descriptor 3 is the handed socket, or nothing (not what the test's
    // own starter may have left there): the rest is alike.
    if (!handed) launch.closedFd = 3;
    launch.logName = dir_.File(handed ? "handed.log" : "bound.log");
    launch.args.insert(launch.args.end(), {"--log", launch.logName, "--metrics", "127.0.0.1:9400"});
    launch.maxDescriptors = 200;
    DaemonProcess daemon(dir_, launch);
    ASSERT_TRUE(daemon.WaitForLogLines(2, 10s)) << daemon.Stderr();
    cap[handed] = Sample(Scrape(5s), "pellark_connections_max");
    EXPECT_GT(cap[handed], 0);
    EXPECT_LT(cap[handed], 200) << "the cap follows the descriptor limit";
    ExpectSigtermEndsWithStatus0(daemon);
  }
  EXPECT_EQ(cap[true], cap[false]);
}

// The system call the main thread of `pid` is in (from /proc; -1: none,
// it runs), and its state letter ('T' once stopped).
long MainThreadCall(pid_t pid) {
  long call = -1;
  std::istringstream(ReadFile("/proc/" + std::to_string(pid) + "/syscall")) >> call;
  return call;
}
char State(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// SIGTERM with a handed socket, landing outside the pause (fork fails, so
// the pause is short; the daemon is stopped where its main thread is not in
// it, and continued with the signal pending): the end comes once the
// connections in hand have ended (here an idle one, at the end of its
// 250 ms), with no teardown of the server after it, so within the 2 s
// bound wherever the signal lands.
TEST_F(ServiceTest, SigtermWithAHandedSocketOutsideThePauseEndsOnceTheConnectionsEnd) {
  const Fd listening = Bound9300(SOCK_STREAM, true);
  ASSERT_GE(listening.Get(), 0);
  LaunchOptions options;
  options.failFork = true;
  options.handedFd = listening.Get();
  DaemonProcess daemon(dir_, options);
  ASSERT_TRUE(daemon.WaitForLogLines(100, 5s)) << "no pause";
  const Fd idle = Connect(9300);
  ASSERT_EQ(Ask(idle, "test\n", 8), "indeed\r\n");
  // A loaded machine keeps the main thread in its (short) pause most of the
  // time: as many tries as 10 s allow.
  bool outside = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int i = 0; i < 100000 && !outside && std::chrono::steady_clock::now() < deadline; ++i) {
    daemon.Signal(SIGSTOP);
    ASSERT_TRUE(Eventually([&] { return State(daemon.Pid()) == 'T'; }, 2s));
    const long call = MainThreadCall(daemon.Pid());
    outside = call != SYS_ppoll;
#ifdef SYS_ppoll_time64
    outside = outside && call != SYS_ppoll_time64;  // a 32-bit build's
#endif
    if (!outside) daemon.Signal(SIGCONT);
  }
  ASSERT_TRUE(outside) << "never stopped outside the pause";
  daemon.Signal(SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  daemon.Signal(SIGCONT);
  const auto status = daemon.WaitExit(5s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded());
  EXPECT_TRUE(ReadUntilEnd(idle.Get(), 1s).eof);
  EXPECT_LT(took, 500ms + kSignalDelay)
      << "250 ms for the idle connection, and nothing waits after it";
}

struct HandedCase {
  const char* name;
  int type;
  bool listen;
  std::vector<std::string> args;
  int status;
  const char* message;
  std::string names = "";  // LISTEN_FDNAMES
  friend void PrintTo(const HandedCase& c, std::ostream* out) { *out << c.name; }
};

class HandedSocketErrorTest : public WholeProgramTest,
                              public ::testing::WithParamInterface<HandedCase> {};

TEST_P(HandedSocketErrorTest, EndsAtOnceWithAClearMessage) {
  const HandedCase& c = GetParam();
  const Fd socket = Bound9300(c.type, c.listen);
  ASSERT_GE(socket.Get(), 0);
  LaunchOptions launch = HandedOver(socket.Get(), c.args);
  launch.handedNames = c.names;
  DaemonProcess daemon(dir_, launch);
  const auto status = daemon.WaitExit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, c.status);
  EXPECT_NE(daemon.Stderr().find(c.message), std::string::npos) << daemon.Stderr();
  EXPECT_TRUE(daemon.LogLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandedSocketErrorTest,
    ::testing::Values(
        HandedCase{"PortNotHanded",
                   SOCK_STREAM,
                   true,
                   {"-p", "9400"},
                   2,
                   "daemon: option -p 9400: the service manager hands over no TCP socket on "
                   "0.0.0.0:9400 (it hands 127.0.0.1:9300); set the addresses in the socket "
                   "unit\n"},
        HandedCase{"BindNotHanded",
                   SOCK_STREAM,
                   true,
                   {"-b", "127.0.0.1", "-b", "::1"},
                   2,
                   "option -b ::1: the service manager hands over no TCP socket on [::1]:9300"},
        HandedCase{"NamedUnixButTcp",
                   SOCK_STREAM,
                   true,
                   {},
                   2,
                   "the socket 127.0.0.1:9300 the service manager named 'unix' is a TCP socket, "
                   "not a Unix one",
                   "unix"},
        HandedCase{"NamedNothingTheDaemonKnows",
                   SOCK_STREAM,
                   true,
                   {},
                   2,
                   "the socket 127.0.0.1:9300 the service manager named 'TLS' is none of tcp, "
                   "unix and tls (FileDescriptorName=)",
                   "TLS"},
        HandedCase{"NamedTlsWithoutItsFiles",
                   SOCK_STREAM,
                   true,
                   {},
                   2,
                   "the socket 127.0.0.1:9300 the service manager hands over is served over "
                   "TLS: it needs --tls-cert and --tls-key",
                   "tls"},
        HandedCase{"TlsFilesForNoTlsListener",
                   SOCK_STREAM,
                   true,
                   {"--tls-cert", "c.pem", "--tls-key", "k.pem"},
                   2,
                   "option --tls-cert: only with --tls (or a socket a service manager hands "
                   "over for TLS)",
                   "pellarkd.socket"},
        HandedCase{"NamesNotCountedAsTheDescriptors",
                   SOCK_STREAM,
                   true,
                   {},
                   1,
                   "LISTEN_FDNAMES names 2 descriptors, LISTEN_FDS 1",
                   "pellarkd.socket:tls"},
        HandedCase{"DatagramSocket",
                   SOCK_DGRAM,
                   false,
                   {},
                   1,
                   "descriptor 3 handed by the service manager is not a listening TCP or Unix "
                   "stream socket"},
        HandedCase{"StreamNotListening",
                   SOCK_STREAM,
                   false,
                   {},
                   1,
                   "descriptor 3 handed by the service manager is not a listening TCP or Unix "
                   "stream socket"}),
    [](const auto& param) { return std::string(param.param.name); });

// LISTEN_FDS for this process (LISTEN_PID its own) that no manager could
// have handed: no number, past what a descriptor can be, or more than the
// descriptor limit lets it hold from 3 on.  The start ends at once with
// status 1, naming the variable, and looks at no descriptor.
struct ListenFdsCase {
  const char* name;
  const char* count;
  const char* message;
  friend void PrintTo(const ListenFdsCase& c, std::ostream* out) { *out << c.name; }
};

class ListenFdsTest : public WholeProgramTest,
                      public ::testing::WithParamInterface<ListenFdsCase> {};

TEST_P(ListenFdsTest, BeyondWhatCanBeHandedEndsTheStart) {
  const ListenFdsCase& c = GetParam();
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.maxDescriptors = 64;
  launch.wrapper = {"sh", "-c", std::string("LISTEN_PID=$$ LISTEN_FDS=") + c.count + " exec \"$@\"",
                    "sh"};
  DaemonProcess daemon(dir_, launch);
  const auto status = daemon.WaitExit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(daemon.Stderr(), std::string("daemon: ") + c.message + "\n");
  EXPECT_TRUE(daemon.LogLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenFdsTest,
    ::testing::Values(
        ListenFdsCase{"NoNumber", "two", "LISTEN_FDS is not a number of descriptors"},
        ListenFdsCase{"PastAnyNumber", "99999999999999999999",
                      "LISTEN_FDS is not a number of descriptors"},
        ListenFdsCase{"PastAnyDescriptor", "2147483645",
                      "LISTEN_FDS is not a number of descriptors"},
        ListenFdsCase{"PastTheLimit", "62",
                      "LISTEN_FDS=62 is more descriptors than the process may hold (its limit is "
                      "64)"},
        // Within the limit: the first descriptor is looked at, and is none.
        ListenFdsCase{"WithinTheLimit", "61",
                      "descriptor 3 handed by the service manager is not a listening TCP or "
                      "Unix stream socket"}),
    [](const auto& param) { return std::string(param.param.name); });

// A TCP socket listening on `address`:`port` (IPv4), or an invalid Fd.
Fd ListeningOn(const char* address, std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  if (::inet_pton(AF_INET, address, &bound.sin_addr) != 1 ||
      ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
      ::listen(fd.Get(), SOMAXCONN) != 0) {
    return Fd();
  }
  return fd;
}

// A Unix stream socket listening at `path`, as a socket unit makes one.
Fd ListeningAt(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un bound{};
  bound.sun_family = AF_UNIX;
  if (path.size() >= sizeof bound.sun_path) return Fd();
  std::memcpy(bound.sun_path, path.data(), path.size());
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
      ::listen(fd.Get(), SOMAXCONN) != 0) {
    return Fd();
  }
  return fd;
}

// What the daemon's own probe says of `target` ("tls:127.0.0.1:9443 --tls-ca
// ca.crt", "unix:PATH", "127.0.0.1:9300").
ShellResult Probe(const TempDir& dir, const std::string& target) {
  return RunScript(dir, "cd " + dir.Path().string() + "\n" + PELLARK_DAEMON + " --check=" + target +
                            " --timeout 5\n");
}

// Every kind of listener a socket unit may hold, handed over side by side
// and each served for what it is: plain TCP, TLS (on the port --tls names,
// or named tls) and the Unix socket, or the daemon's own Unix socket beside
// handed ones; the start line names every listener.  The manager's sockets
// outlive the daemon, its own Unix socket does not.
struct ListenersCase {
  const char* name;
  const char* tlsAddress;  // the handed TLS socket's
  bool unixHanded;
  std::string names;              // LISTEN_FDNAMES
  std::vector<std::string> args;  // beyond the TLS pair; PATH: the Unix socket
  const char* serving;            // the start line's listeners
  friend void PrintTo(const ListenersCase& c, std::ostream* out) { *out << c.name; }
};

class HandedListenersTest : public WholeProgramTest,
                            public ::testing::WithParamInterface<ListenersCase> {};

TEST_P(HandedListenersTest, EachIsServedForWhatItIs) {
  const ListenersCase& c = GetParam();
  REQUIRE_TEST_CERTIFICATES(dir_);
  const std::string path = dir_.File("pellarkd.sock");
  const Fd tcp = ListeningOn("127.0.0.1", 9300);
  const Fd tls = ListeningOn(c.tlsAddress, 9443);
  const Fd unix = c.unixHanded ? ListeningAt(path) : Fd();
  ASSERT_GE(tcp.Get(), 0);
  ASSERT_GE(tls.Get(), 0);
  LaunchOptions launch = HandedOver(
      tcp.Get(), {"--tls-cert", dir_.File("server.crt"), "--tls-key", dir_.File("server.key")});
  for (const std::string& arg : c.args) launch.args.push_back(arg == "PATH" ? path : arg);
  launch.moreHanded = {tls.Get()};
  if (c.unixHanded) launch.moreHanded.push_back(unix.Get());
  launch.handedNames = c.names;
  launch.wrapper = {"sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\"",
                    "sh"};
  {
    DaemonProcess daemon(dir_, launch);
    ASSERT_TRUE(daemon.WaitForLogLines(1, 10s)) << daemon.Stderr();
    EXPECT_EQ(Probe(dir_, "127.0.0.1:9300").status, 0);
    const ShellResult overTls = Probe(dir_, "tls:127.0.0.1:9443 --tls-ca ca.crt");
    EXPECT_EQ(overTls.status, 0) << overTls.output;
    const Fd plain = Connect(9443);
    EXPECT_NE(Ask(plain, "test\n", 8), "indeed\r\n") << "plain text where TLS was asked for";
    const ShellResult overUnix = Probe(dir_, "unix:" + path);
    EXPECT_EQ(overUnix.status, 0) << overUnix.output;
    std::string serving = c.serving;
    serving.replace(serving.find("PATH"), 4, path);
    EXPECT_EQ(daemon.Stderr().rfind("daemon " PELLARK_VERSION " serving " + serving + "; ", 0), 0u)
        << daemon.Stderr();
    ExpectSigtermEndsWithStatus0(daemon);
  }
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info) == 0, c.unixHanded)
      << "a handed socket's file stays, the daemon's own goes";
  EXPECT_GE(Connect(9443).Get(), 0) << "the manager's TLS socket still listens";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandedListenersTest,
    ::testing::Values(ListenersCase{"AsTheOptionsNameThem",
                                    "0.0.0.0",
                                    true,
                                    "pellarkd.socket:pellarkd.socket:pellarkd.socket",
                                    {"-b", "127.0.0.1", "--tls", "9443", "--unix", "PATH"},
                                    "127.0.0.1:9300, tls:0.0.0.0:9443, unix:PATH"},
                      ListenersCase{"ByTheirNames",
                                    "127.0.0.1",
                                    true,
                                    "tcp:tls:unix",
                                    {},
                                    "127.0.0.1:9300, tls:127.0.0.1:9443, unix:PATH"},
                      ListenersCase{"AUnixSocketOfItsOwnBesideThem",
                                    "0.0.0.0",
                                    false,
                                    "",
                                    {"--tls", "9443", "--unix", "PATH"},
                                    "127.0.0.1:9300, tls:0.0.0.0:9443, unix:PATH"}),
    [](const auto& param) { return std::string(param.param.name); });

// A client connects, asks and reads in a loop without pause while the daemon
// on the socket it connects to is ended and a new one is started on the
// same socket: every connect succeeds and every request is answered.
TEST_F(ServiceTest, RestartOnTheHandedSocketRefusesNoClient) {
  const Fd listening = Bound9300(SOCK_STREAM, true);
  ASSERT_GE(listening.Get(), 0);
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  std::atomic<int> unanswered{0};
  std::atomic<bool> stop{false};
  std::thread client([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < 200000 && !stop.load() && std::chrono::steady_clock::now() < deadline;
         ++i) {
      const Fd fd = Connect(9300);
      if (fd.Get() < 0) {
        ++refused;
        continue;
      }
      if (SendAll(fd.Get(), "test\n") && ReadBytes(fd.Get(), 8, 10s) == "indeed\r\n") {
        ++answered;
      } else {
        ++unanswered;
      }
    }
  });
  auto waitAnswered = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (answered.load() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return answered.load() >= count;
  };
  {
    DaemonProcess first(dir_, HandedOver(listening.Get()));
    EXPECT_TRUE(waitAnswered(200));
    ExpectSigtermEndsWithStatus0(first);
  }
  const int beforeSecond = answered.load();
  {
    DaemonProcess second(dir_, HandedOver(listening.Get()));
    EXPECT_TRUE(waitAnswered(beforeSecond + 200));
    stop.store(true);
    client.join();
    ExpectSigtermEndsWithStatus0(second);
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GE(answered.load(), beforeSecond + 200);
}

// "shutdown" under each rule, from a loopback peer and from a peer of this
// machine's own that is not loopback (an address of the test's namespace):
// where the rule refuses it, it is an ordinary line (no reply, no console
// line, the connection and the daemon go on).
struct ShutdownCase {
  const char* name;
  std::vector<std::string> args;
  bool loopbackStops;
  bool otherStops;
  friend void PrintTo(const ShutdownCase& c, std::ostream* out) { *out << c.name; }
};

// The address of the peer that is not loopback.
constexpr const char* kOtherAddress = "10.93.0.1";

// A client connected from kOtherAddress to kOtherAddress:9300, or an
// invalid Fd.
Fd ConnectFromOtherAddress() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, kOtherAddress, &address.sin_addr) != 1 ||
      ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fd();
  }
  address.sin_port = htons(9300);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fd();
  }
  return fd;
}

class ShutdownRuleTest : public WholeProgramTest,
                         public ::testing::WithParamInterface<ShutdownCase> {
 protected:
  // Sends "shutdown" on `client` of `daemon` and checks that it stops the
  // daemon, or (`stops` false) that it is an ordinary line.
  static void ExpectShutdown(DaemonProcess& daemon, const Fd& client, bool stops) {
    if (stops) {
      EXPECT_EQ(Ask(client, "shutdown\n", 15), "Shutting down\r\n");
      const auto status = daemon.WaitExit(20s);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->Succeeded());
      EXPECT_NE(daemon.Stdout().find("Server is shutting down\n"), std::string::npos);
      return;
    }
    // The reply to the "test" after it is the first byte that comes back.
    EXPECT_EQ(Ask(client, "shutdown\ntest\n", 8), "indeed\r\n");
    EXPECT_TRUE(daemon.Running());
    EXPECT_EQ(daemon.Stdout().find("Server is shutting down"), std::string::npos);
    ExpectSigtermEndsWithStatus0(daemon);
  }

  LaunchOptions Options() const {
    LaunchOptions options = LaunchOptions::Foreground();
    for (const std::string& arg : GetParam().args) options.args.push_back(arg);
    return options;
  }
};

TEST_P(ShutdownRuleTest, LoopbackPeer) {
  DaemonProcess daemon(dir_, Options());
  const Fd client = daemon.ConnectWhenListening();
  ASSERT_GE(client.Get(), 0);
  ExpectShutdown(daemon, client, GetParam().loopbackStops);
}

TEST_P(ShutdownRuleTest, PeerOfThisMachineThatIsNotLoopback) {
  std::string why;
  ASSERT_TRUE(AddLoopbackAddress(kOtherAddress, why)) << why;
  DaemonProcess daemon(dir_, Options());
  ASSERT_GE(daemon.ConnectWhenListening().Get(), 0);
  const Fd client = ConnectFromOtherAddress();
  ASSERT_GE(client.Get(), 0) << std::strerror(errno);
  ExpectShutdown(daemon, client, GetParam().otherStops);
}

INSTANTIATE_TEST_SUITE_P(Rules, ShutdownRuleTest,
                         ::testing::Values(ShutdownCase{"Default", {}, true, true},
                                           ShutdownCase{"Any", {"--shutdown=any"}, true, true},
                                           ShutdownCase{
                                               "Local", {"--shutdown", "local"}, true, false},
                                           ShutdownCase{"Off", {"--shutdown=off"}, false, false}),
                         [](const auto& param) { return std::string(param.param.name); });

// With standard error the journal (JOURNAL_STREAM naming its device and
// inode), a foreground daemon writes one line once it serves and one as it
// ends, saying why; nothing when the variable names another stream, nor
// from a detached daemon.
struct JournalCase {
  const char* name;
  std::vector<std::string> args;
  const char* stream;  // JOURNAL_STREAM; nullptr: standard error's own
  enum class End { Sigterm, Shutdown, Fails } end;
  const char* lines;  // a shell pattern over standard error
  friend void PrintTo(const JournalCase& c, std::ostream* out) { *out << c.name; }
};

class JournalTest : public WholeProgramTest, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournalTest, OneLineAtTheStartAndOneAtTheEnd) {
  const JournalCase& c = GetParam();
#ifndef PELLARK_HAS_METRICS
  if (std::find(c.args.begin(), c.args.end(), "--metrics") != c.args.end()) {
    GTEST_SKIP() << "this build has no metrics endpoint";
  }
#endif
#ifndef PELLARK_HAS_TLS
  if (std::find(c.args.begin(), c.args.end(), "--tls") != c.args.end()) {
    GTEST_SKIP() << "this build has no TLS module";
  }
#endif
  LaunchOptions launch;
  launch.args = c.args;
  launch.foreground = std::find(c.args.begin(), c.args.end(), "-f") != c.args.end();
  if (c.stream == nullptr) {
    launch.wrapper = {"sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\"",
                      "sh"};
  } else {
    launch.env = {std::string("JOURNAL_STREAM=") + c.stream};
  }
  DaemonProcess daemon(dir_, launch);
  if (c.end != JournalCase::End::Fails) {
    ASSERT_TRUE(daemon.WaitForLogLines(2, 5s)) << daemon.Stderr();
    if (c.end == JournalCase::End::Shutdown) {
      const Fd client = Connect(9300);
      ASSERT_EQ(Ask(client, "shutdown\n", 15), "Shutting down\r\n");
      ASSERT_TRUE(daemon.WaitExit(20s).has_value());
    } else {
      ExpectSigtermEndsWithStatus0(daemon);
    }
  } else {
    ASSERT_TRUE(daemon.WaitExit(5s).has_value());
  }
  std::string pattern = c.lines;
  for (std::size_t at; (at = pattern.find("DIR")) != std::string::npos;) {
    pattern.replace(at, 3, dir_.Path().string());
  }
  const std::string lines = MaskPlace(daemon.Stderr());
  EXPECT_EQ(::fnmatch(pattern.c_str(), lines.c_str(), 0), 0) << lines << "\nagainst\n" << pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalTest,
    ::testing::Values(
        JournalCase{"Sigterm",
                    {"-f"},
                    nullptr,
                    JournalCase::End::Sigterm,
                    "daemon " PELLARK_VERSION " serving 0.0.0.0:9300; log DIR/pellarkdaemon.log; "
                    "cap: [1-9]* clients; budget for unfinished lines: 65536 KiB; "
                    "descriptor limit: [1-9]*; from the service manager: nothing; confinement: *\n"
                    "Ending: SIGTERM\n"},
        JournalCase{"ShutdownFromAPeer",
                    {"-f", "-b", "127.0.0.1", "--metrics", "127.0.0.1:9400", "--max-connections",
                     "50", "--max-pending-input", "1M"},
                    nullptr,
                    JournalCase::End::Shutdown,
                    "daemon " PELLARK_VERSION
                    " serving 127.0.0.1:9300; metrics on 127.0.0.1:9400; log "
                    "DIR/pellarkdaemon.log; cap: 50 clients; budget for unfinished lines: 1024 "
                    "KiB; *\n"
                    "Ending: a client's \"shutdown\" from 127.0.0.1:[1-9]*\n"},
        JournalCase{"FatalError",
                    {"-f", "--bind", "192.0.2.77"},
                    nullptr,
                    JournalCase::End::Fails,
                    "Exception EIdSocketError in module <unknown> at ########.\n"
                    "Socket Error # 99\r\nCannot assign requested address.\n"
                    "daemon: the line service (--bind 192.0.2.77): 192.0.2.77:9300: bind: Cannot "
                    "assign requested address\n"
                    "Ending with status 1: the line service (--bind 192.0.2.77): "
                    "192.0.2.77:9300: bind: Cannot assign requested address\n"},
        // A failed TLS start says why in its last lines, whatever the
        // error carries beside its message.
        JournalCase{
            "FailedTlsStart",
            {"-f", "--tls", "9443", "--tls-cert", "missing.crt", "--tls-key", "missing.key"},
            nullptr,
            JournalCase::End::Fails,
            "Exception ETlsError in module <unknown> at ########.\n"
            "The TLS * file *missing.* cannot be read*.\n"
            "daemon: the line service (--tls 9443): the TLS * file *missing.* cannot be "
            "read*\n"
            "Ending with status 1: the line service (--tls 9443): the TLS * file "
            "*missing.* cannot be read*\n"},
        JournalCase{"AnotherStream", {"-f"}, "1:1", JournalCase::End::Sigterm, ""},
        JournalCase{"Detached", {"-p", "9300"}, nullptr, JournalCase::End::Sigterm, ""}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pellark::test
