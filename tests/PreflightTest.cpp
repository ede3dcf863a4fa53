// `--test`: the options and every file they name checked as a start would
// read them, nothing served, nothing made, beside a running daemon too; a
// problem named with its file, status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/DaemonHarness.h"
#include "tests/RequiredTools.h"
#include "tests/ShellScript.h"
#include "tests/TestCertificates.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as there.
// Any failure of lstat reads as absent.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

class PreflightTest : public WholeProgramTest {
 protected:
  void SetUp() override {
    WholeProgramTest::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the
    // certificates would still be made for a test that is not going to run.
    if (IsSkipped()) return;
    REQUIRE_TOOL(Installed(dir_, "openssl"), "openssl");
    // The tests below name server.crt, server.key, client.key, ca.crt and ca.key in this
    // directory, while the case of a missing certificate relies on gone.crt not being among them.
    const ShellResult made = MakeTestCertificates(dir_);
    ASSERT_EQ(made.status, 0) << made.output;
  }

  // `args` with DIR for the test's directory.
  std::vector<std::string> In(std::vector<std::string> args) const {
    for (std::string& arg : args) {
      // One string may hold DIR more than once, as "the TLS key file DIR/client.key does not match
      // the certificate in DIR/server.crt" does, so the search repeats until none is left.
      for (std::size_t at; (at = arg.find("DIR")) != std::string::npos;) {
        arg.replace(at, 3, dir_.Path().string());
      }
    }
    return args;
  }

  // The daemon's options as the unit gives them, every file in the test's
  // directory.
  std::vector<std::string> Served() const {
    // No log is named here, yet the passing test expects pellarkdaemon.log in the test's
    // directory. The running daemon and its check both take this list, which is what makes them
    // meet over the same files.
    return In({"--foreground", "--pid-file", "DIR/pellarkd.pid", "--unix", "DIR/pellarkd.sock",
               "--tls", "127.0.0.1:9443", "--tls-cert", "DIR/server.crt", "--tls-key",
               "DIR/server.key", "--tls-client-ca", "DIR/ca.crt"});
  }

  struct Result {
    int status = -1;
    std::string out;
    std::string err;
  };
  Result Test(std::vector<std::string> args) {
    LaunchOptions launch;
    // The harness then watches the started process itself, whose own exit status is what the tests
    // compare.
    launch.foreground = true;
    launch.args = {"--test"};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    DaemonProcess test(dir_, launch);
    const auto status = test.WaitExit(10s);
    // No exit within 10 s gives -1, which differs from the 0, 1 and 2 that the tests expect, so a
    // check that hangs fails its test.
    return Result{status ? status->code : -1, test.Stdout(), test.Stderr()};
  }
};

TEST_F(PreflightTest, PassesMakingNothingAndServingNothing) {
#ifndef PELLARK_HAS_TLS
  GTEST_SKIP() << "this build has no TLS module";
#endif
  const Result passed = Test(Served());
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_EQ(passed.err, "");
  const std::string dir = dir_.Path().string();
  // The whole output is compared, so the order of the items counts: log, PID file, socket, TLS
  // pair, client CA.
  EXPECT_EQ(passed.out, "daemon: test passed: log " + dir + "/pellarkdaemon.log, PID file " + dir +
                            "/pellarkd.pid, Unix socket " + dir + "/pellarkd.sock, TLS pair " +
                            dir + "/server.crt and " + dir + "/server.key, client CA " + dir +
                            "/ca.crt\n");
  for (const char* made : {"pellarkdaemon.log", "pellarkd.pid", "pellarkd.sock"}) {
    EXPECT_FALSE(Exists(dir_.File(made))) << made;
  }
  // Test() has already waited for the process to end, so a listener found here would be one left
  // behind.
  EXPECT_LT(Connect(9300).Get(), 0) << "nothing listens";
}

// A reload's check runs while the daemon holds its log, its PID file and
// its socket: none of those stops it, and it changes none.
TEST_F(PreflightTest, PassesBesideTheRunningDaemonItChecks) {
#ifndef PELLARK_HAS_TLS
  GTEST_SKIP() << "this build has no TLS module";
#endif
  LaunchOptions launch;
  launch.foreground = true;
  launch.args = Served();
  DaemonProcess daemon(dir_, launch);
  // These two lines are the first cycle's. Once they are written, the daemon pauses for 10 s, and
  // the count of 2 below holds only if the check finishes within that pause.
  ASSERT_TRUE(daemon.WaitForLogLines(2, 10s)) << daemon.Stderr();
  // The PID goes into its file just after the first cycle's lines.
  std::string pid;
  // The lambda stores what it read in `pid`, so the text that ended the wait is the one compared
  // after the check.
  ASSERT_TRUE(Eventually([&] { return !(pid = ReadFile(dir_.File("pellarkd.pid"))).empty(); }));
  const Result passed = Test(Served());
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_EQ(daemon.LogLines().size(), 2u);
  EXPECT_EQ(ReadFile(dir_.File("pellarkd.pid")), pid);
  EXPECT_GE(Connect(9300).Get(), 0);
  ExpectSigtermEndsWithStatus0(daemon);
}

struct ProblemCase {
  const char* name;
  std::vector<std::string> args;  // DIR: the test's directory
  const char* setup;              // a shell script run in DIR first
  const char* said;               // what standard error says, DIR as above
  // GoogleTest finds this through the argument's type and shows the case's name instead of its raw
  // bytes.
  friend void PrintTo(const ProblemCase& c, std::ostream* out) { *out << c.name; }
};

class PreflightProblemTest : public PreflightTest,
                             public ::testing::WithParamInterface<ProblemCase> {};

// Standard error is compared as a whole, so each case must cause exactly one problem; a second
// line would fail it.
TEST_P(PreflightProblemTest, IsNamedWithItsFile) {
  const ProblemCase& c = GetParam();
#ifndef PELLARK_HAS_TLS
  for (const std::string& arg : c.args) {
    // rfind from position 0 tests for a prefix, so --tls, --tls-cert and --tls-key all match, and
    // cases without TLS options still run in a build that lacks the module.
    if (arg.rfind("--tls", 0) == 0) GTEST_SKIP() << "this build has no TLS module";
  }
#endif
  // With an empty `setup` the script is the cd alone, which still has to give status 0.
  ASSERT_EQ(RunScript(dir_, "cd " + dir_.Path().string() + "\n" + c.setup).status, 0);
  const Result failed = Test(In(c.args));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  // In() works on lists, so the one expected line is wrapped in a list and taken out again with
  // [0].
  EXPECT_EQ(failed.err, In({std::string("daemon: test failed: ") + c.said + "\n"})[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreflightProblemTest,
    ::testing::Values(
        ProblemCase{
            "KeyOfAnotherCertificate",
            {"--tls", "9443", "--tls-cert", "DIR/server.crt", "--tls-key", "DIR/client.key"},
            "",
            "the TLS key file DIR/client.key does not match the certificate in "
            "DIR/server.crt"},
        ProblemCase{"CertificateMissing",
                    {"--tls", "9443", "--tls-cert", "DIR/gone.crt", "--tls-key", "DIR/server.key"},
                    "",
                    "the TLS certificate file DIR/gone.crt cannot be read: No such file or "
                    "directory"},
        ProblemCase{"TlsFilesForAHandedSocket",
                    {"--tls-cert", "DIR/server.crt", "--tls-key", "DIR/ca.key"},
                    "",
                    "the TLS key file DIR/ca.key does not match the certificate in "
                    "DIR/server.crt"},
        ProblemCase{"LogInAMissingDirectory",
                    {"--log", "DIR/missing/p.log"},
                    "",
                    "the log DIR/missing/p.log: its directory: no such file or directory"},
        ProblemCase{"LogIsADirectory",
                    {"--log", "DIR/logs"},
                    "mkdir logs",
                    "the log DIR/logs: it is a directory"},
        ProblemCase{"PidFileIsADirectory",
                    {"--pid-file", "DIR/run"},
                    "mkdir run",
                    "the PID file DIR/run: a directory is there"},
        ProblemCase{"SocketPathHoldsAFile",
                    {"--unix", "DIR/pellarkd.sock"},
                    "echo x >pellarkd.sock",
                    "the Unix socket DIR/pellarkd.sock: something else than a socket is there"},
        ProblemCase{"AddressNotOnTheHost",
                    {"--bind", "192.0.2.77"},
                    "",
                    "the address 192.0.2.77 (--bind) is not one of this machine's"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PreflightTest, EveryProblemHasItsLineAndABadOptionIsAUsageError) {
  // Both paths lie in directories that do not exist, so the check has to go on after its first
  // problem. The log's line comes before the PID file's, and two problems still give status 1.
  const Result two = Test(In({"--log", "DIR/missing/p.log", "--pid-file", "DIR/gone/p.pid"}));
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, In({"daemon: test failed: the log DIR/missing/p.log: its directory: no such "
                         "file or directory\n"
                         "daemon: test failed: the PID file DIR/gone/p.pid: its directory: no "
                         "such file or directory\n"})[0]);
  const Result usage = Test({"--port", "0"});
  // Status 2 sets a malformed option apart from a problem found by the check, which gives 1.
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("option --port: '0' is not a port"), std::string::npos) << usage.err;
}

}  // namespace
}  // namespace pellark::test
