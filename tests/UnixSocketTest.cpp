// Whole-program tests of the Unix socket (--unix PATH): served beside TCP by
// the same protocol, made with its mode, what is at the path already, the
// shutdown guard by the peer's user, the daemon's own probe, the real
// clients of the README's recipes, and a socket a service manager hands
// over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "tests/DaemonHarness.h"
#include "tests/RequiredTools.h"
#include "tests/ShellScript.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  return address;
}

Fd ConnectUnix(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = UnixAddress(path);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fd();
  }
  return fd;
}

// A Unix stream socket bound at `path`, listening or not; closing a bound
// socket leaves its file behind, as a daemon that was killed does.
Fd BoundUnix(const std::string& path, bool listen) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = UnixAddress(path);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fd();
  }
  if (listen && ::listen(fd.Get(), SOMAXCONN) != 0) return Fd();
  return fd;
}

struct stat StatOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) info.st_mode = 0;
  return info;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

class UnixSocketTest : public WholeProgramTest {
 protected:
  std::string Socket() const { return dir_.File("pellarkd.sock"); }

  // A daemon in the foreground serving the socket too, once it serves.
  std::unique_ptr<DaemonProcess> Start(std::vector<std::string> extra = {}) {
    LaunchOptions options = LaunchOptions::Foreground();
    options.args.insert(options.args.end(), {"--unix", Socket()});
    for (std::string& arg : extra) options.args.push_back(std::move(arg));
    auto daemon = std::make_unique<DaemonProcess>(dir_, options);
    EXPECT_TRUE(daemon->WaitForLogLines(1, 10s));
    return daemon;
  }

  // The daemon's own probe, its line and its status.
  ShellResult Check(const std::string& target) {
    LaunchOptions options = LaunchOptions::Foreground();
    options.args = {"--check=" + target, "--timeout", "3"};
    DaemonProcess check(dir_, options);
    const auto status = check.WaitExit(10s);
    return ShellResult{status ? status->code : -1, check.Stdout()};
  }
};

TEST_F(UnixSocketTest, ServesBesideTcpWithItsModeAndIsRemovedAtSigterm) {
  // The file's mode is the one asked for whatever the umask of the starter.
  const mode_t umask = ::umask(077);
  auto daemon = Start();
  ::umask(umask);
  const struct stat info = StatOf(Socket());
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0660u);

  const Fd unix = ConnectUnix(Socket());
  ASSERT_GE(unix.Get(), 0);
  EXPECT_EQ(Ask(unix, "test\r\nhello\ntest\n", 16), "indeed\r\nindeed\r\n");
  const Fd tcp = daemon->ConnectWhenListening();
  EXPECT_EQ(Ask(tcp, "test\n", 8), "indeed\r\n");
  // The same console lines for both: one per "test", nothing about the peer.
  EXPECT_TRUE(Eventually([&] {
    const std::string out = daemon->Stdout();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = out.find("Test command received\n", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count == 3;
  }));

  ExpectSigtermEndsWithStatus0(*daemon);
  EXPECT_FALSE(Exists(Socket())) << "the socket's file is removed at the end";
}

TEST_F(UnixSocketTest, ShutdownThroughItRemovesTheFile) {
  auto daemon = Start();
  const Fd client = ConnectUnix(Socket());
  EXPECT_EQ(Ask(client, "shutdown\n", 15), "Shutting down\r\n");
  const auto status = daemon->WaitExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded());
  EXPECT_FALSE(Exists(Socket()));
}

// The file is removed only while it is still the daemon's: one put at the
// path by someone else meanwhile stays.
TEST_F(UnixSocketTest, AFileReplacedWhileServingIsLeftAtTheEnd) {
  auto daemon = Start();
  ASSERT_EQ(::rename(Socket().c_str(), dir_.File("moved.sock").c_str()), 0);
  WriteFile(Socket(), "someone else's\n");
  ExpectSigtermEndsWithStatus0(*daemon);
  EXPECT_EQ(ReadFile(Socket()), "someone else's\n");
  EXPECT_TRUE(Exists(dir_.File("moved.sock"))) << "not under the name it was bound at";
}

TEST_F(UnixSocketTest, AStaleSocketIsReplaced) {
  {
    const Fd stale = BoundUnix(Socket(), true);
    ASSERT_GE(stale.Get(), 0);
  }
  ASSERT_TRUE(Exists(Socket()));
  ASSERT_LT(ConnectUnix(Socket()).Get(), 0) << "nobody listens there";
  auto daemon = Start();
  const Fd client = ConnectUnix(Socket());
  EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
  ExpectSigtermEndsWithStatus0(*daemon);
}

// Anything at the path but a socket nobody listens on ends the start
// (status 1), named in the report, and is left exactly as it was.
struct TakenCase {
  const char* name;
  // Puts something at `path` in `dir`; returns what keeps it alive (a
  // listening socket), if anything.
  std::function<Fd(const TempDir& dir, const std::string& path)> make;
  const char* why;
  friend void PrintTo(const TakenCase& c, std::ostream* out) { *out << c.name; }
};

class UnixPathTakenTest : public UnixSocketTest, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(UnixPathTakenTest, RefusedUntouchedAndNamed) {
  const TakenCase& c = GetParam();
  const Fd keep = c.make(dir_, Socket());
  const struct stat before = StatOf(Socket());
  ASSERT_NE(before.st_mode, 0u);
  LaunchOptions options;
  options.args = {"--unix", Socket(), "--log", dir_.File("taken.log")};
  DaemonProcess daemon(dir_, options);
  EXPECT_EQ(daemon.ParentStatus().code, 1);
  EXPECT_NE(daemon.Stderr().find("Cannot listen on " + Socket() + ": " + c.why + "."),
            std::string::npos)
      << daemon.Stderr();
  const struct stat after = StatOf(Socket());
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  if (S_ISREG(before.st_mode)) {
    EXPECT_EQ(ReadFile(Socket()), "not a socket\n");
  }
  int listening = 0;
  socklen_t length = sizeof listening;
  if (keep.Get() >= 0 &&
      ::getsockopt(keep.Get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) {
    EXPECT_GE(ConnectUnix(Socket()).Get(), 0) << "the live socket still listens";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnixPathTakenTest,
    ::testing::Values(
        TakenCase{"RegularFile",
                  [](const TempDir&, const std::string& path) {
                    WriteFile(path, "not a socket\n");
                    return Fd();
                  },
                  "a regular file is there, left as it is"},
        TakenCase{"LiveSocket",
                  [](const TempDir&, const std::string& path) { return BoundUnix(path, true); },
                  "a socket something listens on is there, left as it is"},
        // A link is never followed, even to a stale socket it could replace.
        TakenCase{"LinkToAStaleSocket",
                  [](const TempDir& dir, const std::string& path) {
                    { const Fd stale = BoundUnix(dir.File("stale.sock"), true); }
                    EXPECT_EQ(::symlink(dir.File("stale.sock").c_str(), path.c_str()), 0);
                    return Fd();
                  },
                  "a symbolic link is there, left as it is"},
        // A socket the probe cannot tell about (here a datagram
        // socket: a stream connect fails with EPROTOTYPE, not
        // ECONNREFUSED) is not taken for stale.
        TakenCase{"SocketThatCannotBeProbed",
                  [](const TempDir&, const std::string& path) {
                    Fd datagram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                    const sockaddr_un address = UnixAddress(path);
                    EXPECT_EQ(::bind(datagram.Get(), reinterpret_cast<const sockaddr*>(&address),
                                     sizeof address),
                              0);
                    return datagram;
                  },
                  "a socket is there that cannot be probed (protocol wrong type "
                  "for socket), left as it is"},
        TakenCase{"Directory",
                  [](const TempDir&, const std::string& path) {
                    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
                    return Fd();
                  },
                  "a directory is there, left as it is"}),
    [](const auto& param) { return std::string(param.param.name); });

// Under --shutdown=local, a peer on the socket may stop the daemon only as
// root or as the daemon's own user: another user's "shutdown" is a line
// like any other.
TEST_F(UnixSocketTest, AnotherUsersShutdownIsALineAndRootsStopsTheDaemon) {
  if (!HostRoot()) GTEST_SKIP() << "needs the machine's root to act as another user";
  REQUIRE_TOOL(Installed(dir_, "setpriv") && Installed(dir_, "socat"),
               "setpriv (util-linux) and socat");
  // Another user reaches the socket through the test's directory.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0711), 0);
  auto daemon = Start({"--shutdown=local", "--unix-mode", "0666"});
  EXPECT_EQ(StatOf(Socket()).st_mode & 07777, 0666u);
  const auto other = RunScript(dir_,
                               "printf 'shutdown\\ntest\\n' | setpriv --reuid=65534 --regid=65534 "
                               "--clear-groups socat -t 3 - UNIX-CONNECT:" +
                                   Socket() + "\n");
  EXPECT_EQ(other.output, "indeed\r\n") << "no \"Shutting down\" for another user";
  EXPECT_TRUE(daemon->Running());
  const Fd root = ConnectUnix(Socket());
  EXPECT_EQ(Ask(root, "test\n", 8), "indeed\r\n");
  EXPECT_EQ(Ask(root, "shutdown\n", 15), "Shutting down\r\n");
  const auto status = daemon->WaitExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Succeeded());
}

TEST_F(UnixSocketTest, TheProbeChecksTheSocket) {
  {
    auto daemon = Start();
    const ShellResult ok = Check("unix:" + Socket());
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_EQ(ok.output.rfind("PELLARK OK - indeed in ", 0), 0u) << ok.output;
    ExpectSigtermEndsWithStatus0(*daemon);
  }
  const ShellResult gone = Check("unix:" + Socket());
  EXPECT_EQ(gone.status, 2);
  EXPECT_EQ(gone.output, "PELLARK CRITICAL - no such file or directory (unix:" + Socket() + ")\n");
  { const Fd stale = BoundUnix(Socket(), true); }
  const ShellResult refused = Check("unix:" + Socket());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.output, "PELLARK CRITICAL - connection refused (unix:" + Socket() + ")\n");
}

// The README's recipes for the socket, each with the real client.
TEST_F(UnixSocketTest, RealClientsAreAnswered) {
  auto daemon = Start({"--pid-file", dir_.File("pellarkd.pid")});
  struct Recipe {
    const char* program;
    std::string script;
  } recipes[] = {
      {"socat", "printf 'test\\n' | socat -t 5 - UNIX-CONNECT:" + Socket() + "\n"},
      {"nc", "printf 'test\\n' | nc -N -U " + Socket() + "\n"},
  };
  for (const Recipe& recipe : recipes) {
    REQUIRE_TOOL(Installed(dir_, recipe.program), recipe.program);
    const ShellResult r = RunScript(dir_, recipe.script);
    EXPECT_EQ(r.status, 0) << recipe.program;
    EXPECT_EQ(r.output, "indeed\r\n") << recipe.program;
  }
  REQUIRE_TOOL(Installed(dir_, "monit"), "monit");
  auto monit = [&](const std::string& name, const std::string& expect) {
    const std::string file = dir_.File(name + ".monitrc");
    WriteFile(file, "set logfile " + dir_.File(name + ".log") + "\nset idfile " +
                        dir_.File(name + ".id") + "\nset statefile " + dir_.File(name + ".state") +
                        "\nset pidfile " + dir_.File(name + ".monit.pid") +
                        "\ncheck process pellark with pidfile " + dir_.File("pellarkd.pid") +
                        "\n  if failed unixsocket " + Socket() + " send \"test\\n\" expect \"" +
                        expect + "\" then alert\n");
    ::chmod(file.c_str(), 0600);  // monit reads no control file others may read
    return RunScript(dir_, "monit -v -c " + file + " validate 2>&1 | grep -F \"'pellark' \"\n")
        .output;
  };
  const std::string good = monit("indeed", "indeed");
  EXPECT_NE(good.find("'pellark' succeeded testing protocol [generic] at " + Socket()),
            std::string::npos)
      << good;
  const std::string bad = monit("other", "Shutting down");
  EXPECT_NE(bad.find("'pellark' failed protocol test [generic] at " + Socket()), std::string::npos)
      << bad;
  ExpectSigtermEndsWithStatus0(*daemon);
}

// A Unix socket a service manager made and hands over is served, and left in
// place at the end: the manager keeps it for the next daemon.
TEST_F(UnixSocketTest, AHandedSocketIsServedAndLeftToTheManager) {
  const Fd listening = BoundUnix(Socket(), true);
  ASSERT_GE(listening.Get(), 0);
  LaunchOptions options = LaunchOptions::Foreground();
  options.handedFd = listening.Get();
  {
    DaemonProcess daemon(dir_, options);
    ASSERT_TRUE(daemon.WaitForLogLines(1, 5s));
    const Fd client = ConnectUnix(Socket());
    EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
    ExpectSigtermEndsWithStatus0(daemon);
  }
  EXPECT_TRUE(S_ISSOCK(StatOf(Socket()).st_mode));
  EXPECT_GE(ConnectUnix(Socket()).Get(), 0) << "it still listens, for the next daemon";
}

}  // namespace
}  // namespace pellark::test
