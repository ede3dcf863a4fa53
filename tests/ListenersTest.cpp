// The daemon's listeners as an operator sees and probes them: the Unix
// socket's own path as its name (what ss -lx lists), however long the path,
// a bind that a directory changed on the way led elsewhere, and the probe
// over TLS that sends its request at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/DaemonHarness.h"
#include "tests/Emulator.h"
#include "tests/Landlock.h"
#include "tests/RequiredTools.h"
#include "tests/ShellScript.h"
#include "tests/TestCertificates.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

// The paths of the listening Unix sockets of this network namespace, as the
// kernel lists them (the column ss -lx shows).
std::vector<std::string> ListeningUnixNames() {
  std::ifstream table("/proc/net/unix");
  std::vector<std::string> names;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, path;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path;
    // __SO_ACCEPTCON among the flags: a listening socket.
    if ((std::stoul(flags, nullptr, 16) & 0x10000) != 0 && !path.empty()) names.push_back(path);
  }
  return names;
}

class ListenersTest : public WholeProgramTest {
 protected:
  // The daemon's own probe of `target`, its line and its status.
  ShellResult Probe(const std::string& target) {
    return RunScript(dir_, "cd " + dir_.Path().string() + "\n" + PELLARK_DAEMON +
                               " --check=" + target + " --timeout 5\n");
  }

  // A socket path `length` bytes long, in directories made below the test's.
  std::string SocketPathOf(std::size_t length) {
    std::string path = dir_.Path().string();
    const std::string name = "/pellarkd.sock";
    if (path.size() + name.size() > length) return "";
    // Components "/ddd...", 2 to 51 bytes each, fill what is left.
    for (std::size_t left = length - path.size() - name.size(); left > 0;) {
      std::size_t part = std::min<std::size_t>(left, 51);
      if (left - part == 1) --part;
      path += "/" + std::string(part - 1, 'd');
      ::mkdir(path.c_str(), 0755);
      left -= part;
    }
    return path + name;
  }
};

// The socket's name is its path, and a path longer than a socket address
// holds (108 bytes and more) is served and probed all the same.
TEST_F(ListenersTest, TheSocketIsListedByItsPathAndProbedAtAnyLength) {
  for (const std::size_t length :
       {std::size_t{60}, std::size_t{107}, std::size_t{108}, std::size_t{200}}) {
    SCOPED_TRACE(length);
    const std::string path = SocketPathOf(length);
    ASSERT_EQ(path.size(), length);
    LaunchOptions launch = LaunchOptions::Foreground();
    launch.logName = dir_.File(std::to_string(length) + ".log");
    launch.args.insert(launch.args.end(), {"--unix", path, "--log", launch.logName});
    DaemonProcess daemon(dir_, launch);
    ASSERT_TRUE(daemon.WaitForLogLines(1, 10s)) << daemon.Stderr();
    const std::vector<std::string> names = ListeningUnixNames();
    if (length < 108) {
      EXPECT_NE(std::find(names.begin(), names.end(), path), names.end())
          << "listed as: " << (names.empty() ? "nothing" : names.front());
    }
    const ShellResult probe = Probe("unix:" + path);
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(probe.output.rfind("PELLARK OK - indeed in ", 0), 0u) << probe.output;
    ExpectSigtermEndsWithStatus0(daemon);
  }
}

// Between the walk to the socket's directory and the bind, the directory is
// moved away and a link put in its place: the bind by the path would make
// the socket where the link leads.  The daemon finds that out (its own
// connection through the directory it holds does not reach its socket),
// ends with status 1 naming it, and nothing serves in either place.
// Confined (the default), the bind where the link leads is refused by the
// confinement itself (that directory is not the one granted): status 1 and
// nothing served all the same.
TEST_F(ListenersTest, ABindThatAChangedDirectoryLedElsewhereIsRefused) {
  for (const bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined" : "--no-confine");
    if (confined && KernelLandlockAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
    TempDir dir;
    const std::string held = dir.File("run");
    const std::string elsewhere = dir.File("elsewhere");
    ASSERT_EQ(::mkdir(held.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    const std::string pause = dir.File("pause");
    ASSERT_EQ(::mkdir(pause.c_str(), 0755), 0);
    LaunchOptions launch = LaunchOptions::Foreground();
    launch.args.insert(launch.args.end(), {"--unix", held + "/pellarkd.sock"});
    if (!confined) launch.args.push_back("--no-confine");
    launch.preload = PELLARK_PAUSEAT;
    launch.env = {"PELLARK_PAUSE_AT=bind", "PELLARK_PAUSE_SUFFIX=/pellarkd.sock",
                  "PELLARK_PAUSE_DIR=" + pause};
    DaemonProcess daemon(dir, launch);
    ASSERT_TRUE(Eventually([&] { return ::access((pause + "/paused").c_str(), F_OK) == 0; }, 10s));
    ASSERT_EQ(::rename(held.c_str(), (held + ".moved").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), held.c_str()), 0);
    WriteFile(pause + "/go", "");
    const auto status = daemon.WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    EXPECT_NE(daemon.Stderr().find(confined ? ": permission denied."
                                            : "the path led elsewhere as the socket was bound"),
              std::string::npos)
        << daemon.Stderr();
    EXPECT_TRUE(ListeningUnixNames().empty());
  }
}

// Under TLS 1.3 the server sends nothing after the client's last handshake
// flight, so a probe with Nagle's rule on would hold its request until the
// server's delayed ACK (40 ms or more); it sends at once.
TEST_F(ListenersTest, TheTlsProbeSendsItsRequestAtOnce) {
  REQUIRE_TEST_CERTIFICATES(dir_);
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.args.insert(launch.args.end(),
                     {"--tls", "127.0.0.1:9443", "--tls-cert", dir_.File("server.crt"), "--tls-key",
                      dir_.File("server.key")});
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.WaitForLogLines(1, 10s)) << daemon.Stderr();
  double fastest = 1e9;
  for (int i = 0; i < 5; ++i) {
    const ShellResult probe = Probe("tls:127.0.0.1:9443 --tls-ca ca.crt");
    ASSERT_EQ(probe.status, 0) << probe.output;
    double ms = 0;
    ASSERT_EQ(std::sscanf(probe.output.c_str(), "PELLARK OK - indeed in %lf ms", &ms), 1)
        << probe.output;
    fastest = std::min(fastest, ms);
  }
  SKIP_UNDER_EMULATOR("fastest probe " << fastest
                      << " ms: emulated, the handshake alone may take as long as the delay");
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "fastest probe " << fastest
               << " ms: under a sanitizer the handshake alone may take as long as the delay";
#else
  EXPECT_LT(fastest, 30.0) << "the request waited for the server's delayed ACK";
#endif
  ExpectSigtermEndsWithStatus0(daemon);
}

}  // namespace
}  // namespace pellark::test
