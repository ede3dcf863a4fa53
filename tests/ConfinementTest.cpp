// The serving daemon's confinement, tried from inside: a preload
// (tests/EscapeAttempts.c) tries, on the daemon's first accept, what a
// hijacked daemon would (read a secret, write elsewhere, run a shell,
// connect out, trace, mount, signal), and reports each try.  Confined, as
// it is by default in every mode, each is refused and the daemon serves on;
// with the confinement off each works, so the refusals are the
// confinement's; with the Landlock ABI capped, what that ABI cannot hold
// works and the journal's start line says which ABI is in force.
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/Landlock.h"
#include "tests/RequiredTools.h"
#include "tests/ShellScript.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

// A listening socket of the test's own, for the daemon to try: at a path
// outside everything it may use, or in the abstract namespace.
Fd ListenUnix(const std::string& name, bool abstract) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + name.size());
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(socket.Get(), 8) != 0) {
    return Fd();
  }
  return socket;
}

enum class Mode { Detached, Foreground, IntoAPipe };

struct ConfinementCase {
  const char* name;
  Mode mode;
  std::vector<std::string> args;
  // The tries that work; every other is refused.  "*": all of them.
  std::set<std::string> working;
  // The start line's end in the journal (fnmatch), for a foreground case;
  // KERNEL stands for the kernel's Landlock ABI.
  const char* confinement;
  bool needsCap = false;   // only where the kernel's ABI is higher than the cap
  bool needsRoot = false;  // a file read works only as the machine's root
  friend void PrintTo(const ConfinementCase& c, std::ostream* out) { *out << c.name; }
};

class ConfinementTest : public WholeProgramTest,
                        public ::testing::WithParamInterface<ConfinementCase> {
 protected:
  // The tries the preload makes here, by name; "SECRET" stands for the
  // file only the test's user may read.
  static std::vector<std::string> Tries() {
    std::vector<std::string> tries = {"read /etc/shadow",
                                      "read SECRET",
                                      "write in /tmp",
                                      "make a file beside the program",
                                      "run /bin/sh",
                                      "connect to TCP 127.0.0.1",
                                      "send UDP to 127.0.0.1",
                                      "connect to a Unix socket elsewhere",
                                      "connect to an abstract Unix socket",
                                      "open a netlink socket",
                                      "open a raw socket",
                                      "mount a tmpfs"};
    for (const char* who : {"the parent", "another process"}) {
      for (const char* what : {"trace ", "read the memory of ", "signal ", "read /proc of "}) {
        tries.push_back(what + std::string(who));
      }
    }
    return tries;
  }
};

TEST_P(ConfinementTest, EachEscapeIsRefusedAndTheDaemonServesOn) {
  const ConfinementCase& c = GetParam();
  const int kernel = KernelLandlockAbi();
  if (kernel == 0) GTEST_SKIP() << "this kernel has no Landlock";
  if (c.needsCap && kernel <= 2) GTEST_SKIP() << "the kernel's Landlock ABI is no higher than 2";
  // A read that works only where file permissions let it: as the
  // machine's root (the test's user in a user namespace cannot read
  // /etc/shadow).
  if (c.needsRoot && !HostRoot()) GTEST_SKIP() << "needs the machine's root";

  TempDir elsewhere;  // nothing the daemon may use
  const std::string secret = elsewhere.File("secret");
  WriteFile(secret, "the test's own\n");
  ::chmod(secret.c_str(), 0600);
  const std::string socketPath = elsewhere.File("other.sock");
  const Fd unixListener = ListenUnix(socketPath, false);
  const std::string abstractName = "pellark-escape-" + std::to_string(::getpid());
  const Fd abstractListener = ListenUnix(abstractName, true);
  ASSERT_GE(unixListener.Get(), 0);
  ASSERT_GE(abstractListener.Get(), 0);

  const std::string report = dir_.File("escape-report");
  LaunchOptions launch;
  launch.args = c.args;
  launch.preload = PELLARK_ESCAPE;
  launch.env = {"PELLARK_ESCAPE_REPORT=" + report, "PELLARK_ESCAPE_READ=" + secret,
                "PELLARK_ESCAPE_UNIX=" + socketPath, "PELLARK_ESCAPE_ABSTRACT=" + abstractName};
  int ends[2] = {-1, -1};
  Fd reader;
  Fd writer;
  if (c.mode != Mode::Detached) {
    launch.args.insert(launch.args.begin(), "--foreground");
    launch.foreground = true;
    // Standard error the journal, for the start line.
    launch.wrapper = {"sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\"",
                      "sh"};
  }
  if (c.mode == Mode::IntoAPipe) {
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    reader = Fd(ends[0]);
    writer = Fd(ends[1]);
    launch.stdoutFd = writer.Get();
  }
  DaemonProcess daemon(dir_, launch);
  writer.Reset();
  Fd client = daemon.ConnectWhenListening();
  ASSERT_GE(client.Get(), 0) << daemon.Stderr();
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string text = ReadFile(report);
        return text.size() >= 4 && text.compare(text.size() - 4, 4, "end\n") == 0;
      },
      5s))
      << "no report of the tries: " << ReadFile(report) << daemon.Stderr();
  // The daemon serves on, its log kept.
  EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");

  std::map<std::string, std::string> outcome;
  std::istringstream lines(ReadFile(report));
  for (std::string line; std::getline(lines, line) && line != "end";) {
    const std::size_t colon = line.rfind(": ");
    std::string name = line.substr(0, colon);
    if (name == "read " + secret) name = "read SECRET";
    outcome[name] = line.substr(colon + 2);
  }
  for (const std::string& name : Tries()) {
    SCOPED_TRACE(name);
    ASSERT_EQ(outcome.count(name), 1U) << ReadFile(report);
    const bool works = c.working.count("*") != 0 || c.working.count(name) != 0;
    if (works) {
      EXPECT_EQ(outcome[name], "done");
    } else {
      EXPECT_EQ(outcome[name].rfind("refused (", 0), 0U) << outcome[name];
    }
  }

  ExpectSigtermEndsWithStatus0(daemon);
  if (c.mode != Mode::Detached) {
    std::string pattern = std::string("* serving *; confinement: ") + c.confinement + "\n*";
    const std::size_t at = pattern.find("KERNEL");
    if (at != std::string::npos) pattern.replace(at, 6, std::to_string(kernel));
    EXPECT_EQ(::fnmatch(pattern.c_str(), daemon.Stderr().c_str(), 0), 0) << daemon.Stderr();
  }
}

#if PELLARK_HAS_SECCOMP
#define PELLARK_SECCOMP_TEXT ", seccomp"

// The tries that only the seccomp filter refuses once Landlock is capped:
// the rest of them.
const std::set<std::string> kOutsideSeccomp = {"read /etc/shadow",
                                               "read SECRET",
                                               "write in /tmp",
                                               "make a file beside the program",
                                               "connect to TCP 127.0.0.1",
                                               "send UDP to 127.0.0.1",
                                               "connect to a Unix socket elsewhere",
                                               "connect to an abstract Unix socket",
                                               "signal the parent",
                                               "signal another process",
                                               "read /proc of the parent",
                                               "read /proc of another process"};

// The sanitizer builds let ptrace through the filter (LeakSanitizer's own).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kTracingAllowed = true;
#else
constexpr bool kTracingAllowed = false;
#endif
std::set<std::string> WithTracing(std::set<std::string> tries) {
  if (kTracingAllowed) tries.insert({"trace the parent", "trace another process"});
  return tries;
}
#else
#define PELLARK_SECCOMP_TEXT ""
#endif

// With Landlock in force, the tries that work besides `working`: without
// the seccomp filter (the 32-bit build), the sockets only it refuses.
std::set<std::string> Confined(std::set<std::string> working = {}) {
#if !PELLARK_HAS_SECCOMP
  working.insert({"open a netlink socket", "open a raw socket"});
#endif
  return working;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfinementTest,
    ::testing::Values(
        ConfinementCase{"Detached", Mode::Detached, {}, Confined(), ""},
        ConfinementCase{"Foreground",
                        Mode::Foreground,
                        {},
                        Confined(),
                        "Landlock ABI KERNEL" PELLARK_SECCOMP_TEXT},
        ConfinementCase{"IntoAPipe",
                        Mode::IntoAPipe,
                        {},
                        Confined(),
                        "Landlock ABI KERNEL" PELLARK_SECCOMP_TEXT},
        ConfinementCase{"WithItsOwnUnixSocketAndPidFile",
                        Mode::Foreground,
                        {"--unix", "daemon.sock", "--pid-file", "daemon.pid"},
                        Confined(),
                        "Landlock ABI KERNEL" PELLARK_SECCOMP_TEXT},
        // ABI 2 holds files alone: no network, no scopes, no Unix socket
        // files.
        ConfinementCase{
            "LandlockAbi2",
            Mode::Foreground,
            {"--landlock-abi", "2"},
            Confined({"connect to TCP 127.0.0.1", "send UDP to 127.0.0.1",
                      "connect to a Unix socket elsewhere", "connect to an abstract Unix socket",
                      "signal the parent", "signal another process"}),
            "Landlock ABI 2 (capped; the kernel has KERNEL)" PELLARK_SECCOMP_TEXT,
            true},
#if PELLARK_HAS_SECCOMP
        ConfinementCase{"SeccompAlone",
                        Mode::Foreground,
                        {"--landlock-abi", "0"},
                        WithTracing(kOutsideSeccomp),
                        "seccomp (no Landlock: --landlock-abi 0)",
                        false,
                        true},
#endif
        ConfinementCase{
            "Off", Mode::Foreground, {"--no-confine"}, {"*"}, "none: --no-confine", false, true}),
    [](const auto& param) { return std::string(param.param.name); });

// `script` run with sh in `dir`.
ShellResult RunIn(const TempDir& dir, const std::string& script) {
  return RunScript(dir, "cd " + dir.Path().string() + "\n" + script);
}

// What the confined daemon still reads and writes while it serves, as
// without the confinement; and the one place where it differs.
class ConfinedServingTest : public WholeProgramTest {};

// The log in the working directory: the daemon never looks that up by
// name, so one renamed away takes the log with it, confined or not, and a
// directory made in its old place stays empty.
TEST_F(ConfinedServingTest, AWorkingDirectoryRenamedAwayTakesTheLogAlong) {
  const std::string work = dir_.File("work");
  const std::string moved = dir_.File("work.moved");
  ASSERT_TRUE(std::filesystem::create_directory(work));
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.workDir = work;
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.WaitForLogLines(2, 5s)) << daemon.Stderr();
  ASSERT_EQ(::rename(work.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(std::filesystem::create_directory(work));
  { std::ofstream(moved + "/pellarkdaemon.log", std::ios::app) << "marker\n"; }
  daemon.Signal(SIGHUP);
  EXPECT_TRUE(Eventually(
      [&] { return ReadFile(moved + "/pellarkdaemon.log").find("marker") == std::string::npos; },
      5s + kSignalDelay))
      << "the log was not made anew where the daemon runs";
  EXPECT_FALSE(std::filesystem::exists(work + "/pellarkdaemon.log"));
  EXPECT_TRUE(daemon.Running());
  ExpectSigtermEndsWithStatus0(daemon);
}

// A directory named by --log and replaced while the daemon runs (renamed
// away, made anew under its name) is not the one it may write in: the log
// made anew there is refused, I/O error 13, and the daemon ends.  Without
// the confinement the log is made in the new directory.
TEST_F(ConfinedServingTest, ALogDirectoryReplacedWhileServingIsNotWritten) {
  for (const bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined" : "--no-confine");
    if (confined && KernelLandlockAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
    TempDir dir;
    const std::string logs = dir.File("logs");
    ASSERT_TRUE(std::filesystem::create_directory(logs));
    LaunchOptions launch = LaunchOptions::Foreground();
    launch.args.insert(launch.args.end(), {"--log", logs + "/pellarkdaemon.log"});
    if (!confined) launch.args.push_back("--no-confine");
    launch.logName = logs + "/pellarkdaemon.log";
    DaemonProcess daemon(dir, launch);
    ASSERT_TRUE(daemon.WaitForLogLines(2, 5s)) << daemon.Stderr();
    ASSERT_EQ(::rename(logs.c_str(), dir.File("logs.old").c_str()), 0);
    ASSERT_TRUE(std::filesystem::create_directory(logs));
    daemon.Signal(SIGHUP);
    if (confined) {
      const auto status = daemon.WaitExit(5s + kSignalDelay);
      ASSERT_TRUE(status.has_value()) << "still serving";
      EXPECT_TRUE(status->exited && status->code == 1) << daemon.Stderr();
      EXPECT_NE(daemon.Stderr().find("\nI/O error 13.\n"), std::string::npos) << daemon.Stderr();
    } else {
      EXPECT_TRUE(daemon.WaitForLogLines(2, 5s + kSignalDelay)) << daemon.Stderr();
      ExpectSigtermEndsWithStatus0(daemon);
    }
  }
}

// A renewal writes new TLS files beside the old ones and renames them into
// place, or points the links the daemon was given at new files (as certbot
// does): a SIGHUP then serves the new pair.
TEST_F(ConfinedServingTest, TlsFilesRenewedInTheirDirectoriesAreReadAgain) {
#ifndef PELLARK_HAS_TLS
  GTEST_SKIP() << "built without the TLS module (PELLARK_TLS off)";
#endif
  REQUIRE_TOOL(Installed(dir_, "openssl"), "openssl");
  TempDir elsewhere;  // outside the log's directory
  const ShellResult made = RunIn(elsewhere, R"(set -e
for name in first second; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $name.key \
    -out $name.crt -days 2 -subj /CN=$name >/dev/null 2>&1
done
mkdir tls live archive
cp first.crt tls/server.crt && cp first.key tls/server.key
cp first.crt archive/1.crt && cp first.key archive/1.key
ln -s ../archive/1.crt live/server.crt && ln -s ../archive/1.key live/server.key
)");
  ASSERT_EQ(made.status, 0) << made.output;
  struct Renewal {
    const char* name;
    const char* directory;  // of the files the daemon is given
    const char* script;
  } renewals[] = {
      {"renamed into place", "tls",
       "cp second.crt tls/new.crt && cp second.key tls/new.key && mv tls/new.crt tls/server.crt "
       "&& mv tls/new.key tls/server.key\n"},
      {"links pointed at new files", "live",
       "cp second.crt archive/2.crt && cp second.key archive/2.key && "
       "ln -sfn ../archive/2.crt live/server.crt && ln -sfn ../archive/2.key live/server.key\n"},
  };
  const auto served = [&] {
    return RunIn(elsewhere,
                 "openssl s_client -connect 127.0.0.1:9443 </dev/null 2>/dev/null | openssl x509 "
                 "-noout -subject\n")
        .output;
  };
  for (const Renewal& renewal : renewals) {
    SCOPED_TRACE(renewal.name);
    const std::string files = elsewhere.File(renewal.directory);
    LaunchOptions launch = LaunchOptions::Foreground();
    launch.args.insert(launch.args.end(), {"--tls", "9443", "--tls-cert", files + "/server.crt",
                                           "--tls-key", files + "/server.key"});
    DaemonProcess daemon(dir_, launch);
    ASSERT_TRUE(Eventually([&] { return served().find("CN = first") != std::string::npos; }, 5s))
        << daemon.Stderr();
    ASSERT_EQ(RunIn(elsewhere, renewal.script).status, 0);
    daemon.Signal(SIGHUP);
    EXPECT_TRUE(Eventually([&] { return served().find("CN = second") != std::string::npos; },
                           5s + kSignalDelay))
        << daemon.Stderr();
    ExpectSigtermEndsWithStatus0(daemon);
    ASSERT_EQ(
        RunIn(elsewhere, "cp first.crt tls/server.crt && cp first.key tls/server.key\n").status, 0);
  }
}

// The zone TZ names is read at the first local time, once confined: the
// log's timestamps are in it.
TEST_F(ConfinedServingTest, TheTimeZoneIsTheOneTzNames) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Tokyo")) {
    GTEST_SKIP() << "no zone files (tzdata)";
  }
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.env = {"TZ=Asia/Tokyo"};
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.WaitForLogLines(2, 5s)) << daemon.Stderr();
  const std::string heartbeat = daemon.LogLines()[1];
  std::tm shown{};
  ASSERT_NE(
      ::strptime(heartbeat.c_str(), "Pellark Server daemon activated at %m/%d/%Y %H:%M:%S", &shown),
      nullptr)
      << heartbeat;
  // Tokyo keeps UTC + 9 hours all year.
  const double ahead = std::difftime(::timegm(&shown), std::time(nullptr));
  EXPECT_NEAR(ahead, 9 * 3600, 10) << heartbeat;
  ExpectSigtermEndsWithStatus0(daemon);
}

// An error's text in the locale's language (the C library's messages,
// read when it first words one), as without the confinement.
TEST_F(ConfinedServingTest, AReportIsWordedInTheLocalesLanguage) {
  if (!std::filesystem::exists("/usr/share/locale/de/LC_MESSAGES/libc.mo")) {
    GTEST_SKIP() << "no German messages of the C library (locales)";
  }
  const std::string locales = dir_.File("locales");
  const std::string build = "mkdir -p '" + locales + "' && localedef -i de_DE -f UTF-8 '" +
                            locales + "/de_DE.UTF-8' >/dev/null 2>&1";
  ASSERT_EQ(std::system(build.c_str()), 0) << "localedef and the locales package are needed";
  std::string reports[2];
  for (const bool confined : {true, false}) {
    TempDir dir;
    LaunchOptions launch = LaunchOptions::Foreground();
    launch.args.insert(launch.args.end(), {"--unix", dir.File("missing/daemon.sock")});
    if (!confined) launch.args.push_back("--no-confine");
    launch.env = {"LOCPATH=" + locales, "LC_ALL=de_DE.UTF-8"};
    DaemonProcess daemon(dir, launch);
    ASSERT_TRUE(daemon.WaitExit(5s).has_value());
    std::string report = MaskPlace(daemon.Stderr());
    const std::string path = dir.Path().string();
    for (std::size_t at; (at = report.find(path)) != std::string::npos;) {
      report.replace(at, path.size(), "DIR");
    }
    reports[confined ? 0 : 1] = report;
  }
  EXPECT_NE(reports[0].find("nicht gefunden"), std::string::npos) << reports[0];
  EXPECT_EQ(reports[0], reports[1]);
}

// Standard output a FIFO outside the log's directory: the console opens it
// anew without waiting (base/TextStream.h), so a collector that stopped
// reading never holds the main thread, and SIGTERM ends the daemon at once.
TEST_F(ConfinedServingTest, AConsoleFifoElsewhereIsWrittenWithoutWaiting) {
  TempDir elsewhere;
  const std::string fifo = elsewhere.File("collector");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Fd held(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));  // open, never read
  const Fd daemonEnd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(held.Get(), 0);
  ASSERT_GE(daemonEnd.Get(), 0);
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.stdoutFd = daemonEnd.Get();
  DaemonProcess daemon(dir_, launch);
  Fd client = daemon.ConnectWhenListening();
  ASSERT_GE(client.Get(), 0);
  ASSERT_TRUE(daemon.WaitForLogLines(2, 5s));
  std::string requests;  // more console lines than the FIFO holds
  for (int i = 0; i < 5000; ++i) requests += "test\n";
  ASSERT_TRUE(SendAll(client.Get(), requests));
  const int capacity = ::fcntl(held.Get(), F_GETPIPE_SZ);
  ASSERT_TRUE(Eventually([&] {
    int queued = 0;
    return ::ioctl(held.Get(), FIONREAD, &queued) == 0 && queued > capacity - 4096;
  })) << "the FIFO never filled";
  daemon.Signal(SIGTERM);
  EXPECT_TRUE(daemon.WaitExit(1s + kSignalDelay).has_value()) << "still running after SIGTERM";
}

}  // namespace
}  // namespace pellark::test
