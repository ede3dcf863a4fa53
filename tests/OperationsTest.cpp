// Whole-program tests of what operators run: options, the foreground, other
// addresses and ports, the probe.  The real binary, each test in
// a network namespace of its own.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ostream>

#include <poll.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/DaemonHarness.h"
#include "tests/PrivateNetwork.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

constexpr const char* kHeartbeat = "Pellark Server daemon activated at ";
const std::string kProgram =
    std::string(PELLARK_DAEMON).substr(std::string(PELLARK_DAEMON).rfind('/') + 1);

using OperationsTest = WholeProgramTest;

// A connected socket to `address`:`port` (IPv4 or IPv6 literal), or invalid.
Fd ConnectTo(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(sockaddr_in);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return Fd();
  }
  Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return Fd();
  return fd;
}

// Whether `text` matches the shell pattern `pattern` ('*' any text, '?' one
// character, '\\' quotes), with PROGRAM standing for the daemon's name.
bool Matches(const std::string& text, std::string pattern) {
  for (std::size_t at; (at = pattern.find("PROGRAM")) != std::string::npos;) {
    pattern.replace(at, 7, kProgram);
  }
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool HasIpv6Loopback() {
  return ConnectTo("::1", 1).Get() < 0 && errno == ECONNREFUSED;
}

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* stdoutPattern;  // shell patterns over the whole text (Matches)
  const char* stderrPattern;
};
// Names the case in test listings (the bytes of the struct would change
// from run to run).
void PrintTo(const OptionCase& c, std::ostream* os) {
  *os << c.name;
}

class OptionTableTest : public OperationsTest, public ::testing::WithParamInterface<OptionCase> {};

// None of these starts a daemon or touches a log.
TEST_P(OptionTableTest, AnswersWithoutStarting) {
  const OptionCase& c = GetParam();
  const std::string log = dir_.File("pellarkdaemon.log");
  WriteFile(log, "left as it was\n");
  LaunchOptions launch;
  launch.args = c.args;
  launch.foreground = true;
  DaemonProcess process(dir_, launch);
  const auto status = process.WaitExit(5s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, c.status);
  EXPECT_TRUE(Matches(process.Stdout(), c.stdoutPattern)) << process.Stdout();
  EXPECT_TRUE(Matches(process.Stderr(), c.stderrPattern)) << process.Stderr();
  EXPECT_EQ(ReadFile(log), "left as it was\n");
  EXPECT_LT(Connect(9300).Get(), 0) << "nothing listens";
}

const char* const kBadHint = "\nTry 'PROGRAM --help' for more information.\n";
std::string Bad(const std::string& line) {
  return "PROGRAM: " + line + kBadHint;
}
// Kept alive for the table's const char* members.
const std::string kUnknown = Bad("unknown option --bogus");
const std::string kUnknownShort = Bad("unknown option -x");
const std::string kNoValue = Bad("option --port needs a value");
const std::string kBadPort = Bad("option --port: '0' is not a port (1 to 65535)");
const std::string kBigPort = Bad("option -p: '65536' is not a port (1 to 65535)");
const std::string kBadBind = Bad("option --bind: 'nowhere' is not an IPv4 or IPv6 address");
const std::string kExtra = Bad("unexpected argument 'now'");

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionTableTest,
    ::testing::Values(
        OptionCase{"Help", {"--help"}, 0, "Usage: PROGRAM \\[OPTION\\]...\n*--foreground*", ""},
        OptionCase{"ShortHelp", {"-h"}, 0, "Usage: PROGRAM *", ""},
        OptionCase{"Version", {"--version"}, 0, "PROGRAM " PELLARK_VERSION "\n", ""},
        OptionCase{"ShortVersion", {"-V"}, 0, "PROGRAM " PELLARK_VERSION "\n", ""},
        OptionCase{"Unknown", {"--bogus"}, 2, "", kUnknown.c_str()},
        OptionCase{"UnknownShort", {"-x"}, 2, "", kUnknownShort.c_str()},
        OptionCase{"MissingValue", {"--port"}, 2, "", kNoValue.c_str()},
        OptionCase{"PortZero", {"--port", "0"}, 2, "", kBadPort.c_str()},
        OptionCase{"PortTooBig", {"-p", "65536"}, 2, "", kBigPort.c_str()},
        OptionCase{"BadAddress", {"--bind", "nowhere"}, 2, "", kBadBind.c_str()},
        OptionCase{"StrayArgument", {"now"}, 2, "", kExtra.c_str()}),
    [](const auto& test) { return std::string(test.param.name); });

// The shell's process ends once the daemon serves: right after it, the port
// answers and the first cycle's lines are in the log.
TEST_F(OperationsTest, ShellGetsItsPromptBackOnlyOnceTheDaemonServes) {
  DaemonProcess daemon(dir_);
  ASSERT_TRUE(daemon.ParentStatus().Succeeded());
  Fd client = Connect(9300);  // no retry
  ASSERT_GE(client.Get(), 0) << "listening before the parent ended";
  EXPECT_EQ(daemon.LogLines().size(), 2u) << "the creation line and the first heartbeat";
  EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
  ExpectSigtermEndsWithStatus0(daemon);
}

// As a user that may not create files in the directory: the parent reports
// the failure with the child's status, after the child's report.
TEST_F(OperationsTest, UnwritableDirectoryGivesTheShellStatus1) {
  LaunchOptions launch;
  if (HostRoot()) {
    launch.uid = kUnprivileged;  // root could write anywhere
  } else {
    // Root of this test's user namespace writes anywhere its user may: the
    // daemon runs without capabilities.
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0555), 0);
    launch.wrapper = {"setpriv", "--bounding-set=-all", "--"};
  }
  launch.workDir = dir_.File("run");
  ASSERT_EQ(::mkdir(launch.workDir.c_str(), 0555), 0);
  DaemonProcess daemon(dir_, launch);
  EXPECT_TRUE(daemon.ParentStatus().exited);
  EXPECT_EQ(daemon.ParentStatus().code, 1);
  EXPECT_EQ(MaskPlace(daemon.Stderr()),
            "Exception EInOutError in module <unknown> at ########.\nI/O error 13.\n");
  EXPECT_LT(Connect(9300).Get(), 0) << "nothing is left listening";
}

// out=$(pellarkd) returns: the detached daemon lets go of standard output.
TEST_F(OperationsTest, CommandSubstitutionReturns) {
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  Fd reader(output[0]);
  LaunchOptions launch;
  launch.stdoutFd = output[1];
  DaemonProcess daemon(dir_, launch);
  ::close(output[1]);
  ASSERT_TRUE(daemon.ParentStatus().Succeeded());
  pollfd wait{reader.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 3000), 1) << "standard output still held";
  char byte;
  EXPECT_EQ(::read(reader.Get(), &byte, 1), 0) << "the end, and nothing before it";
  EXPECT_TRUE(daemon.Running());
  ExpectSigtermEndsWithStatus0(daemon);
}

TEST_F(OperationsTest, ForegroundServesWithHeartbeatsTenSecondsApart) {
  LaunchOptions launch = LaunchOptions::Foreground();
  DaemonProcess daemon(dir_, launch);
  Fd client = daemon.ConnectWhenListening();
  ASSERT_GE(client.Get(), 0);
  EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
  ASSERT_TRUE(daemon.WaitForLogLines(2, 3s));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon.WaitForLogLines(3, 15s));
  const auto gap = std::chrono::steady_clock::now() - first;
  EXPECT_GT(gap, 9s) << "the foreground keeps the 10 s pause";
  EXPECT_LT(gap, 11500ms);
  ExpectSigtermEndsWithStatus0(daemon);
  const std::string out = daemon.Stdout();
  EXPECT_NE(out.find("Test command received\n"), std::string::npos);
  EXPECT_NE(out.find(kHeartbeat), std::string::npos) << "the console stays on standard output";
}

// What a container runtime does: the daemon as PID 1 of a PID namespace.
TEST_F(OperationsTest, ServesAsPidOneOfItsOwnPidNamespace) {
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.wrapper = {"unshare", "--pid", "--fork", "--mount-proc"};
  DaemonProcess wrapper(dir_, launch);
  Fd client = wrapper.ConnectWhenListening();
  if (client.Get() < 0 && !wrapper.Running())
    GTEST_SKIP() << "unshare --pid failed: " << wrapper.Stderr();
  ASSERT_GE(client.Get(), 0);
  EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
  // The daemon is the wrapper's child; as PID 1 it still takes SIGTERM.
  pid_t daemon = -1;
  ASSERT_TRUE(Eventually([&] { return (daemon = ChildOf(wrapper.Pid())) > 0; }));
  const std::string status = ReadFile("/proc/" + std::to_string(daemon) + "/status");
  const auto nspid = status.find("NSpid:");
  ASSERT_NE(nspid, std::string::npos);
  const std::string ids = status.substr(nspid, status.find('\n', nspid) - nspid);
  EXPECT_EQ(ids.substr(ids.rfind('\t') + 1), "1") << ids;
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  const auto ended = wrapper.WaitExit(5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->Succeeded()) << "status " << ended->code;
}

struct BindCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> served;  // address literals that answer
  std::vector<std::string> refused;
  std::uint16_t port;
};
// Names the case in test listings (the bytes of the struct would change
// from run to run).
void PrintTo(const BindCase& c, std::ostream* os) {
  *os << c.name;
}

class BindTest : public OperationsTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(BindTest, ServesExactlyTheGivenEndpoints) {
  const BindCase& c = GetParam();
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  LaunchOptions launch;
  launch.args = c.args;
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.ParentStatus().Succeeded()) << daemon.Stderr();
  for (const std::string& address : c.served) {
    Fd client = ConnectTo(address, c.port);
    ASSERT_GE(client.Get(), 0) << address;
    EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n") << address;
  }
  for (const std::string& address : c.refused) {
    EXPECT_LT(ConnectTo(address, c.port).Get(), 0) << address << " must not be served";
  }
  ExpectSigtermEndsWithStatus0(daemon);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BindTest,
    ::testing::Values(
        BindCase{"Default", {}, {"127.0.0.1"}, {"::1"}, 9300},
        BindCase{"Ipv6Loopback", {"--bind", "::1"}, {"::1"}, {"127.0.0.1"}, 9300},
        BindCase{"Both", {"--bind", "127.0.0.1", "--bind", "::1"}, {"127.0.0.1", "::1"}, {}, 9300},
        BindCase{"AnyIpv6IsIpv6Only", {"-b", "::"}, {"::1"}, {"127.0.0.1"}, 9300},
        BindCase{"OtherPort", {"--port", "9301"}, {"127.0.0.1"}, {}, 9301}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(OperationsTest, PortMovesAwayFrom9300) {
  LaunchOptions launch;
  launch.args = {"-p", "9301"};
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.ParentStatus().Succeeded());
  EXPECT_LT(Connect(9300).Get(), 0);
  ExpectSigtermEndsWithStatus0(daemon);
}

TEST_F(OperationsTest, LogGoesWhereItIsTold) {
  LaunchOptions launch;
  launch.logName = dir_.File("elsewhere.log");
  launch.args = {"--log", launch.logName};
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.ParentStatus().Succeeded());
  EXPECT_EQ(daemon.LogLines().size(), 2u);
  EXPECT_EQ(FileSize(dir_.File("pellarkdaemon.log")), -1) << "no log in the usual place";
  ExpectSigtermEndsWithStatus0(daemon);
}

// --pid-file: written once the daemon serves, removed when it ends; a second
// daemon pointed at it while the first lives is refused and changes nothing.
TEST_F(OperationsTest, PidFileIsWrittenHeldAndRemoved) {
  const std::string pidFile = dir_.File("pellarkd.pid");
  LaunchOptions launch;
  launch.args = {"--pid-file", pidFile};
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.ParentStatus().Succeeded()) << daemon.Stderr();
  EXPECT_EQ(ReadFile(pidFile), std::to_string(daemon.Pid()) + "\n");

  TempDir other;
  LaunchOptions second;
  second.args = {"--pid-file", pidFile, "-p", "9301"};
  DaemonProcess refused(other, second);
  EXPECT_EQ(refused.ParentStatus().code, 1);
  EXPECT_EQ(MaskPlace(refused.Stderr()),
            "Exception EFileInUse in module <unknown> at ########.\nThe PID file " + pidFile +
                " is held by a running daemon (PID " + std::to_string(daemon.Pid()) +
                ").\ndaemon: the PID file " + pidFile + " (--pid-file): creating and locking it\n");
  EXPECT_EQ(ReadFile(pidFile), std::to_string(daemon.Pid()) + "\n") << "left as it was";
  EXPECT_LT(Connect(9301).Get(), 0) << "the refused one never listened";

  ExpectSigtermEndsWithStatus0(daemon);
  EXPECT_FALSE(std::filesystem::exists(pidFile)) << "removed at the end";
}

// One log, one daemon: a second daemon whose log is the live log of another
// ends with status 1 and leaves that log as it was.
TEST_F(OperationsTest, SecondDaemonOnALiveLogIsRefused) {
  DaemonProcess first(dir_);
  ASSERT_TRUE(first.ParentStatus().Succeeded());
  const std::string before = ReadFile(first.LogPath());
  LaunchOptions launch;
  launch.args = {"-p", "9301"};
  DaemonProcess second(dir_, launch);
  EXPECT_EQ(second.ParentStatus().code, 1);
  EXPECT_EQ(MaskPlace(second.Stderr()),
            "Exception EFileInUse in module <unknown> at ########.\n"
            "The log pellarkdaemon.log is the log of another running daemon.\n"
            "daemon: the log " +
                first.LogPath() + ": claiming it\n");
  EXPECT_EQ(ReadFile(first.LogPath()), before) << "the first one's log is untouched";
  EXPECT_TRUE(first.Running());
  ExpectSigtermEndsWithStatus0(first);
}

// A server of the test's own that accepts one client and answers `reply`
// to whatever it sends (or nothing, when `reply` is empty).
class FakeServer {
 public:
  FakeServer(std::uint16_t port, std::string reply) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    const int one = 1;
    ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_.Get(), 4);
    thread_ = std::thread([this, reply] {
      Fd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.Get() < 0) return;
      ReadBytes(client.Get(), 5, 3s);
      if (!reply.empty()) SendAll(client.Get(), reply);
      ReadUntilEnd(client.Get(), 3s);  // hold it until the probe gives up
    });
  }
  ~FakeServer() {
    ::shutdown(listener_.Get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  Fd listener_;
  std::thread thread_;
};

struct CheckCase {
  const char* name;
  std::vector<std::string> args;
  const char* fake;  // the fake server's reply on 9309; nullptr: none there
  int status;
  const char* line;  // shell pattern over the output (Matches)
  // A host name the case needs resolved to an IPv4 address; nullptr: none.
  const char* host = nullptr;
};

// Whether `name` resolves to an IPv4 address here: a fresh minimal system
// has no /etc/hosts, and nothing then names the loopback "localhost".
bool Resolves(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}
// Names the case in test listings (the bytes of the struct would change
// from run to run).
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckTest : public OperationsTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckTest, OneLineAndTheStatus) {
  const CheckCase& c = GetParam();
  if (c.host != nullptr && !Resolves(c.host)) {
    GTEST_SKIP() << "\"" << c.host << "\" does not resolve here (no /etc/hosts entry for it?)";
  }
  DaemonProcess daemon(dir_);
  ASSERT_TRUE(daemon.ParentStatus().Succeeded());
  std::unique_ptr<FakeServer> fake;
  if (c.fake != nullptr) fake = std::make_unique<FakeServer>(9309, c.fake);
  TempDir probeDir;
  LaunchOptions launch;
  launch.args = c.args;
  launch.foreground = true;
  DaemonProcess probe(probeDir, launch);
  const auto status = probe.WaitExit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, c.status);
  EXPECT_TRUE(Matches(probe.Stdout(), c.line)) << probe.Stdout();
  ExpectSigtermEndsWithStatus0(daemon);
}

// A resolver that never answers: the lookup counts against --timeout.
TEST_F(OperationsTest, CheckResolvesWithinItsTimeout) {
  // The name server of a resolv.conf seen by the probe alone (a mount
  // namespace of its own) is a socket of this test that reads nothing.
  const Fd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in dns = Loopback(53);
  ASSERT_EQ(::bind(silent.Get(), reinterpret_cast<const sockaddr*>(&dns), sizeof dns), 0)
      << std::strerror(errno);
  WriteFile(dir_.File("resolv.conf"), "nameserver 127.0.0.1\noptions attempts:2 timeout:5\n");
  LaunchOptions launch;
  launch.foreground = true;
  launch.wrapper = {"unshare",
                    "-m",
                    "sh",
                    "-c",
                    "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                    dir_.File("resolv.conf")};
  launch.args = {"--check=unanswered.example:9300", "--timeout", "0.2"};
  const auto started = std::chrono::steady_clock::now();
  DaemonProcess probe(dir_, launch);
  const auto status = probe.WaitExit(20s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status.has_value());
  // The wrapper could not make the mount namespace (no root, or "/" is no
  // mount point in a chroot): the probe never ran.
  if (probe.Stdout().empty() && status->code != 2) GTEST_SKIP() << probe.Stderr();
  EXPECT_EQ(status->code, 2);
  EXPECT_EQ(probe.Stdout(), "PELLARK CRITICAL - timeout resolving unanswered.example\n");
  EXPECT_LT(took, 2s) << "the resolver's own 10 s were waited for";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckTest,
    ::testing::Values(
        CheckCase{"Live",
                  {"--check"},
                  nullptr,
                  0,
                  "PELLARK OK - indeed in *.?? ms | time=*.??????s;;;0.000000;5.000000\n"},
        CheckCase{
            "LiveByName", {"--check=localhost:9300"}, nullptr, 0, "PELLARK OK - *\n", "localhost"},
        CheckCase{"ClosedPort",
                  {"--check=127.0.0.1:9308"},
                  nullptr,
                  2,
                  "PELLARK CRITICAL - connection refused (127.0.0.1:9308)\n"},
        CheckCase{"Silent",
                  {"--check=:9309", "--timeout", "0.3"},
                  "",
                  2,
                  "PELLARK CRITICAL - timeout waiting for the reply from 127.0.0.1:9309\n"},
        CheckCase{
            "WrongReply",
            {"--check=:9309"},
            "nope\r\n\r\n",
            2,
            "PELLARK CRITICAL - wrong reply \"nope\\\\r\\\\n\\\\r\\\\n\" from 127.0.0.1:9309 | "
            "time=*s;;;0.000000;*\n"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace pellark::test
