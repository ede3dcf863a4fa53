// Whole-program tests: the real daemon binary, started as a user starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <thread>

#include "tests/DaemonHarness.h"
#include "tests/PrivateNetwork.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

constexpr const char* kCreation = "Pellark DaemonLog created at ";
constexpr const char* kHeartbeat = "Pellark Server daemon activated at ";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// A start in which fork fails, with `stdoutFd` as standard output (-1: a file).
LaunchOptions FailingFork(int stdoutFd) {
  LaunchOptions options;
  options.failFork = true;
  options.stdoutFd = stdoutFd;
  return options;
}

using DaemonTest = WholeProgramTest;

TEST_F(DaemonTest, DetachesServesLogsAndEndsOnSigterm) {
  WriteFile(dir_.File("pellarkdaemon.log"), "left by an earlier run\n");
  // Start it with the usual soft descriptor limit, which it must raise.
  rlimit inherited{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
  if (inherited.rlim_max > 1024) {
    inherited.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
  }
  DaemonProcess daemon(dir_);
  ASSERT_TRUE(daemon.ParentStatus().exited);
  EXPECT_EQ(daemon.ParentStatus().code, 0);
  EXPECT_LT(daemon.ParentTime(), 2s) << "the parent ends at once";
  ASSERT_GT(daemon.Pid(), 0) << "no detached child found";

  Fd client = daemon.ConnectWhenListening();
  ASSERT_GE(client.Get(), 0);
  EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");

  ASSERT_TRUE(daemon.WaitForLogLines(2, 3s));
  const auto lines = daemon.LogLines();
  ASSERT_EQ(lines.size(), 2u) << "the old content is gone";
  EXPECT_TRUE(StartsWith(lines[0], kCreation)) << lines[0];
  EXPECT_TRUE(StartsWith(lines[1], kHeartbeat)) << lines[1];
  EXPECT_EQ(daemon.Stdout(), "") << "the console went to /dev/null";
  rlimit files{};
  ASSERT_EQ(::prlimit(daemon.Pid(), RLIMIT_NOFILE, nullptr, &files), 0);
  EXPECT_EQ(files.rlim_cur, files.rlim_max) << "the soft descriptor limit is raised to the hard";

  const auto before = std::chrono::steady_clock::now();
  daemon.Signal(SIGTERM);
  const auto status = daemon.WaitExit(3s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  // Well under the 10 s pause (sanitizer runtimes may hold a signal ~1 s).
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "SIGTERM cuts the pause";
  EXPECT_EQ(daemon.LogLines().size(), 2u) << "no heartbeat after SIGTERM in the pause";
  EXPECT_EQ(daemon.Stderr(), "");
}

TEST_F(DaemonTest, HeartbeatEveryTenSeconds) {
  DaemonProcess daemon(dir_);
  ASSERT_TRUE(daemon.WaitForLogLines(2, 3s));
  const auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon.WaitForLogLines(3, 12s));
  const auto interval = std::chrono::steady_clock::now() - second;
  EXPECT_GT(interval, 9500ms);
  EXPECT_LT(interval, 11s);
  EXPECT_TRUE(StartsWith(daemon.LogLines()[2], kHeartbeat));
  ExpectSigtermEndsWithStatus0(daemon);
}

TEST_F(DaemonTest, SighupsInThePauseRecreateTheLogOnceAndAtOnce) {
  // In the foreground every cycle shows on standard output: the count of its
  // heartbeat lines tells how many cycles the signals started.
  LaunchOptions launch = LaunchOptions::Foreground();
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.WaitForLogLines(2, 3s));
  { std::ofstream(daemon.LogPath(), std::ios::app) << "marker\n"; }
  // The three arrive in one pause for sure: sent while the daemon is stopped,
  // they are all there when it goes on.  Sent one by one to a running daemon,
  // a fast machine may let it wake and start its next pause between two of
  // them, and then a second recreation would be right.
  daemon.Signal(SIGSTOP);
  ASSERT_TRUE(Eventually([&] { return ProcessStopped(daemon.Pid()); }, 2s));
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) daemon.Signal(SIGHUP);
  ASSERT_TRUE(SignalPending(daemon.Pid(), SIGHUP));
  daemon.Signal(SIGCONT);
  // The next cycle starts at once and begins with a fresh log.
  ASSERT_TRUE(Eventually(
      [&] {
        return ReadFile(daemon.LogPath()).find("marker") == std::string::npos &&
               daemon.LogLines().size() == 2;
      },
      2s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  const auto lines = daemon.LogLines();
  EXPECT_TRUE(StartsWith(lines[0], kCreation));
  EXPECT_TRUE(StartsWith(lines[1], kHeartbeat));
  ExpectSigtermEndsWithStatus0(daemon);
  // The first cycle and exactly one more: three signals, one recreation.
  std::istringstream out(daemon.Stdout());
  int heartbeats = 0;
  for (std::string line; std::getline(out, line);) heartbeats += StartsWith(line, kHeartbeat);
  EXPECT_EQ(heartbeats, 2) << daemon.Stdout();
}

// A signal that lands after the cycle's last test of the flags and before
// its pause begins is taken by the pause at once: SIGTERM ends the daemon,
// SIGHUP starts the next cycle with a new log.  The preload holds the
// pause's entry back 300 ms, and the signal comes in that moment.
TEST_F(DaemonTest, ASignalJustBeforeThePauseActsAtOnce) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
    TempDir dir;
    const std::string pauseDir = dir.File("pause");
    std::filesystem::create_directory(pauseDir);
    LaunchOptions launch = LaunchOptions::Foreground();
    launch.preload = PELLARK_PAUSEAT;
    launch.env = {"PELLARK_PAUSE_AT=pause", "PELLARK_PAUSE_HOLD_MS=300",
                  "PELLARK_PAUSE_DIR=" + pauseDir};
    DaemonProcess daemon(dir, launch);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(pauseDir + "/paused"); }, 5s))
        << "never came to its pause";
    { std::ofstream(daemon.LogPath(), std::ios::app) << "marker\n"; }
    const auto sent = std::chrono::steady_clock::now();
    daemon.Signal(signal);
    if (signal == SIGTERM) {
      const auto status = daemon.WaitExit(1s + kSignalDelay);
      EXPECT_TRUE(status.has_value()) << "SIGTERM waited for the pause to run out";
      if (status) {
        EXPECT_TRUE(status->Succeeded()) << daemon.Stderr();
      }
      continue;
    }
    EXPECT_TRUE(Eventually(
        [&] {
          return ReadFile(daemon.LogPath()).find("marker") == std::string::npos &&
                 daemon.LogLines().size() == 2;
        },
        1s + kSignalDelay))
        << "SIGHUP waited for the pause to run out";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s + kSignalDelay);
    ExpectSigtermEndsWithStatus0(daemon);
  }
}

TEST_F(DaemonTest, ServesTwoThousandClientsAtOnce) {
  constexpr std::size_t kClients = 2000;
  const rlim_t limit = RaiseDescriptorLimit();
  if (limit < kClients + 100) GTEST_SKIP() << "descriptor limit " << limit;

  DaemonProcess daemon(dir_);
  ASSERT_GE(daemon.ConnectWhenListening().Get(), 0);
  // All at once, as a burst of clients connects; all stay open, each on its
  // own thread.
  std::vector<Fd> clients = ConnectAtOnce(9300, kClients, 20s);
  ASSERT_EQ(clients.size(), kClients);
  for (std::size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(SendAll(clients[i].Get(), "test\n")) << "client " << i;
  }
  for (std::size_t i = 0; i < kClients; ++i) {
    ASSERT_EQ(ReadBytes(clients[i].Get(), 8, 10s), "indeed\r\n") << "client " << i;
  }
  EXPECT_EQ(Ask(clients.back(), "test\n", 8), "indeed\r\n");
  EXPECT_TRUE(daemon.Running());
  ExpectSigtermEndsWithStatus0(daemon, 5s);
}

// A burst of connects larger than a small listen backlog: the kernel would
// drop handshakes, and each dropped client would wait a second or more.
TEST_F(DaemonTest, BurstOfConnectsIsHeldWithinASecond) {
  constexpr std::size_t kClients = 300;
  RaiseDescriptorLimit();
  DaemonProcess daemon(dir_);
  ASSERT_GE(daemon.ConnectWhenListening().Get(), 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<Fd> clients = ConnectAtOnce(9300, kClients, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(clients.size(), kClients)
      << "connected within 1 s; all took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (const Fd& client : clients) EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
  ExpectSigtermEndsWithStatus0(daemon, 5s);
}

// 64 requests in one write, as a pipelining client sends them.  With Nagle's
// delay on, every batch after the first (the kernel acknowledges the first
// segments of a connection at once) would wait for the client's delayed
// ACK, 40 ms; the best of the later rounds shows it without timing noise.
TEST_F(DaemonTest, PipelinedBatchIsAnsweredWithoutAStall) {
  DaemonProcess daemon(dir_);
  Fd client = daemon.ConnectWhenListening();
  ASSERT_GE(client.Get(), 0);
  std::string batch;
  std::string replies;
  for (int i = 0; i < 64; ++i) {
    batch += "test\n";
    replies += "indeed\r\n";
  }
  auto best = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 10; ++round) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Ask(client, batch, replies.size()), replies) << "round " << round;
    if (round > 0) best = std::min(best, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(best, 20ms);
  ExpectSigtermEndsWithStatus0(daemon);
}

TEST_F(DaemonTest, OtherSignalsHaveNoEffect) {
  DaemonProcess daemon(dir_);
  Fd client = daemon.ConnectWhenListening();
  ASSERT_TRUE(daemon.WaitForLogLines(2, 3s));
  const int signals[] = {SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGTSTP, SIGCHLD};
  for (int signal : signals) daemon.Signal(signal);
  // Delivered, and held blocked: each stays pending.
  for (int signal : signals) {
    EXPECT_TRUE(Eventually([&] { return SignalPending(daemon.Pid(), signal); }, 3s))
        << "signal " << signal;
  }
  // 32, which the C library keeps out of every mask, is ignored: the
  // daemon lives on (it used to end with status 160).
  daemon.Signal(32);
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n") << "still serving, not stopped";
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(daemon.LogLines().size(), 2u) << "the pause was not cut";
  ExpectSigtermEndsWithStatus0(daemon);
}

TEST_F(DaemonTest, ShutdownEndsTheDaemonAfterTheBoundedWait) {
  DaemonProcess daemon(dir_);
  Fd client = daemon.ConnectWhenListening();
  ASSERT_TRUE(daemon.WaitForLogLines(2, 3s));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendAll(client.Get(), "shutdown\n"));
  const auto read = ReadUntilEnd(client.Get(), 3s);
  EXPECT_EQ(read.bytes, "Shutting down\r\n");
  EXPECT_TRUE(read.eof);
  const auto status = daemon.WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_GT(std::chrono::steady_clock::now() - sent, 4900ms) << "the 5 s wait runs in full";
  const auto lines = daemon.LogLines();
  EXPECT_GE(lines.size(), 3u) << "one more heartbeat before the check exit";
  EXPECT_TRUE(StartsWith(lines.back(), kHeartbeat));
}

// The log's place made a FIFO, and a reader of it that never waits.
Fd FifoLogReader(const TempDir& dir) {
  if (::mkfifo(dir.File("pellarkdaemon.log").c_str(), 0644) != 0) return Fd();
  return Fd(::open(dir.File("pellarkdaemon.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// What `reader` gets until `lines` lines have come (at most 5 s).
std::string ReadLines(const Fd& reader, std::size_t lines) {
  std::string read;
  Eventually(
      [&] {
        char chunk[512];
        const ssize_t n = ::read(reader.Get(), chunk, sizeof chunk);
        if (n > 0) read.append(chunk, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n')) >= lines;
      },
      5s);
  return read;
}

// A FIFO with a reader in the log's place gets the log's lines; the main
// loop never waits on it.
TEST_F(DaemonTest, FifoWithAReaderGetsTheLog) {
  const Fd reader = FifoLogReader(dir_);
  ASSERT_GE(reader.Get(), 0);
  DaemonProcess daemon(dir_, LaunchOptions::Foreground());
  const std::string read = ReadLines(reader, 2);
  EXPECT_TRUE(StartsWith(read, "Pellark DaemonLog created at ")) << read;
  EXPECT_NE(read.find("\nPellark Server daemon activated at "), std::string::npos) << read;
  ExpectSigtermEndsWithStatus0(daemon);
}

// A FIFO log whose reader has gone: the next heartbeat's write fails, as a
// standard output's does, and the daemon ends with status 1 (it once went
// on, its lines lost without a word in a FIFO it read itself).  Without a
// pause (fork fails), the next heartbeat comes at once.
TEST_F(DaemonTest, FifoWhoseReaderHasGoneEndsTheDaemonAtTheNextHeartbeat) {
  Fd reader = FifoLogReader(dir_);
  ASSERT_GE(reader.Get(), 0);
  LaunchOptions launch;
  launch.failFork = true;
  DaemonProcess daemon(dir_, launch);
  const std::string read = ReadLines(reader, 3);
  ASSERT_GE(std::count(read.begin(), read.end(), '\n'), 3) << read;
  reader = Fd();
  const auto status = daemon.WaitExit(5s);
  ASSERT_TRUE(status.has_value()) << "still running, its heartbeats going nowhere";
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(MaskPlace(daemon.Stderr()),
            "Exception EInOutError in module <unknown> at ########.\nI/O error 32.\n");
}

// --log naming standard output through /proc (a magic link: a pipe's reads
// "pipe:[N]"), with standard output a pipe: the log's lines go into the pipe,
// beside the console's.
class LogOnStandardOutputTest : public WholeProgramTest,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(LogOnStandardOutputTest, PutsTheLogsLinesInThePipe) {
  // The daemon follows only links of its own user or root: in a user
  // namespace without the host's root, /dev/stdout and /proc/self show as
  // the overflow user's and are refused (error 40), as they should be.
  for (const char* link : {"/dev/stdout", "/proc/self"}) {
    struct stat info {};
    if (::lstat(link, &info) == 0 && info.st_uid != 0 && info.st_uid != ::geteuid()) {
      GTEST_SKIP() << link << " belongs to uid " << info.st_uid
                   << " here (a user namespace without the host's root)";
    }
  }
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const Fd reader(ends[0]);
  Fd writer(ends[1]);
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.args.insert(launch.args.end(), {"--log", GetParam()});
  launch.stdoutFd = writer.Get();
  DaemonProcess daemon(dir_, launch);
  writer.Reset();
  std::string read;
  EXPECT_TRUE(Eventually(
      [&] {
        pollfd wait{reader.Get(), POLLIN, 0};
        char chunk[512];
        if (::poll(&wait, 1, 100) == 1) {
          const ssize_t n = ::read(reader.Get(), chunk, sizeof chunk);
          if (n > 0) read.append(chunk, static_cast<std::size_t>(n));
        }
        return std::count(read.begin(), read.end(), '\n') >= 3;  // two log lines, one console
      },
      5s))
      << read << daemon.Stderr();
  EXPECT_TRUE(StartsWith(read, kCreation)) << read;
  EXPECT_EQ(std::count(read.begin(), read.end(), 'P'), 3) << "the log's two lines, the console's";
  EXPECT_TRUE(daemon.Running()) << daemon.Stderr();
  ExpectSigtermEndsWithStatus0(daemon);
}

INSTANTIATE_TEST_SUITE_P(Names, LogOnStandardOutputTest,
                         ::testing::Values("/dev/stdout", "/proc/self/fd/1"), [](const auto& test) {
                           return std::string(test.param[1] == 'd' ? "DevStdout" : "ProcSelfFd1");
                         });

// The detached daemon closes what its starter left open above descriptor 2
// (as a pipe of `pellarkd 2>&1 | tail` would be): once the starter has
// ended, the pipe's reader sees its end.
TEST_F(DaemonTest, DetachedDaemonHoldsNoInheritedDescriptor) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd reader(ends[0]);
  Fd writer(ends[1]);
  LaunchOptions launch;
  launch.inheritFd = writer.Get();
  launch.inheritAs = 251;
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.ParentStatus().Succeeded()) << daemon.Stderr();
  writer.Reset();
  pollfd wait{reader.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 5000), 1) << "the daemon still holds the pipe";
  char byte = 0;
  EXPECT_EQ(::read(reader.Get(), &byte, 1), 0) << "the end of the pipe";
  // Nothing above 2 but its own: the listening socket, and no pipe.
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(daemon.Pid()) + "/fd")) {
    const std::string target = std::filesystem::read_symlink(entry.path()).string();
    EXPECT_EQ(target.find("pipe:"), std::string::npos) << entry.path() << " -> " << target;
  }
  ExpectSigtermEndsWithStatus0(daemon);
}

// Started with standard input, output or error closed (`pellarkd -f >&-`):
// the daemon opens it on /dev/null before anything can take its number, so
// it serves, and the console's lines (or a report) never go into a socket
// or the log: its cycles go on.
class ClosedStandardDescriptorTest : public WholeProgramTest,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(ClosedStandardDescriptorTest, IsOpenedOnTheNullDeviceAndTheDaemonGoesOn) {
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.closedFd = GetParam();
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.WaitForLogLines(2, 5s));
  const Fd client = daemon.ConnectWhenListening();
  EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
  std::error_code error;
  const std::string proc = "/proc/" + std::to_string(daemon.Pid()) + "/fd/";
  EXPECT_EQ(std::filesystem::read_symlink(proc + std::to_string(GetParam()), error), "/dev/null");
  // The next cycle (made at once by a SIGHUP, after the log is removed so
  // that it shows) still writes its lines, and the daemon serves on.
  ASSERT_EQ(::unlink(daemon.LogPath().c_str()), 0);
  daemon.Signal(SIGHUP);
  EXPECT_TRUE(daemon.WaitForLogLines(2, 5s)) << daemon.Stderr();
  EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
  EXPECT_TRUE(daemon.Running()) << daemon.Stderr();
  ExpectSigtermEndsWithStatus0(daemon);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStandardDescriptorTest, ::testing::Values(0, 1, 2),
                         [](const auto& test) {
                           return std::string(test.param == 0   ? "StandardInput"
                                              : test.param == 1 ? "StandardOutput"
                                                                : "StandardError");
                         });

TEST_F(DaemonTest, LogRemovedThenSighupIsCreatedAnew) {
  DaemonProcess daemon(dir_);
  ASSERT_TRUE(daemon.WaitForLogLines(2, 3s));
  ASSERT_EQ(::unlink(daemon.LogPath().c_str()), 0);
  daemon.Signal(SIGHUP);
  ASSERT_TRUE(daemon.WaitForLogLines(2, 3s));
  EXPECT_TRUE(StartsWith(daemon.LogLines()[0], kCreation));
  EXPECT_EQ(Ask(daemon.ConnectWhenListening(), "test\n", 8), "indeed\r\n");
  EXPECT_TRUE(daemon.Running());
  ExpectSigtermEndsWithStatus0(daemon);
}

// An error on the main thread ends the process at once with its report:
// the server is not torn down first (its teardown waits for the connection
// threads), so a client still connected sees its connection end only with
// the process, after the report is written.
TEST_F(DaemonTest, AnErrorEndsAtOnceWithoutTheServersTeardown) {
  DaemonProcess daemon(dir_, LaunchOptions::Foreground());
  const Fd client = daemon.ConnectWhenListening();
  ASSERT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
  ASSERT_TRUE(daemon.WaitForLogLines(2, 3s));
  // The log's name now holds a directory: the recreation at SIGHUP fails.
  ASSERT_EQ(::unlink(daemon.LogPath().c_str()), 0);
  ASSERT_EQ(::mkdir(daemon.LogPath().c_str(), 0755), 0);
  const auto sent = std::chrono::steady_clock::now();
  daemon.Signal(SIGHUP);
  const auto read = ReadUntilEnd(client.Get(), 5s);
  ASSERT_TRUE(read.eof);
  EXPECT_NE(daemon.Stderr().find("I/O error 21."), std::string::npos)
      << "the report comes before the connections end";
  const auto status = daemon.WaitExit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 400ms + kSignalDelay) << "no teardown's waits";
}

TEST_F(DaemonTest, ForegroundWhenForkFails) {
  DaemonProcess daemon(dir_, FailingFork(-1));
  Fd client = daemon.ConnectWhenListening();
  ASSERT_GE(client.Get(), 0);
  EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
  // No pause: heartbeats follow one another as fast as they can be written.
  ASSERT_TRUE(daemon.WaitForLogLines(200, 5s));
  daemon.Signal(SIGINT);  // Ctrl-C does not stop it: it stays pending, blocked
  EXPECT_TRUE(Eventually([&] { return SignalPending(daemon.Pid(), SIGINT); }, 3s));
  EXPECT_TRUE(daemon.Running());
  ExpectSigtermEndsWithStatus0(daemon);
  // The "test" may be answered before the first heartbeat: the server runs
  // before the loop's first cycle.  Every line is whole and one of the two.
  const std::string out = daemon.Stdout();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n') << "every line written out whole";
  std::istringstream lines(out);
  int commands = 0, heartbeats = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Test command received") {
      ++commands;
    } else if (StartsWith(line, kHeartbeat)) {
      ++heartbeats;
    } else {
      ADD_FAILURE() << "odd console line: " << line.substr(0, 80);
      break;
    }
  }
  EXPECT_EQ(commands, 1);
  // Each cycle writes its heartbeat to the log, then to the console, before
  // either exit: both end with the same count (the log has its creation
  // line too, and held 200 lines before the SIGTERM).
  const std::size_t logged = daemon.LogLines().size() - 1;
  EXPECT_GE(logged, 199u);
  EXPECT_EQ(static_cast<std::size_t>(heartbeats), logged);
}

// An error that ends the daemon: its report on the standard error it was
// started with, and status 1.  A failure in start-up reaches the shell's own
// process, which ends with the daemon's status; a later one ends the
// daemon itself.
struct FatalCase {
  const char* name;
  // Prepares the start; may adjust how the daemon is launched, and leave a
  // descriptor the test holds until its end.
  std::function<void(TempDir&, LaunchOptions&, Fd& held)> before;
  // Runs once the daemon serves (null for a failure in start-up).
  std::function<void(DaemonProcess&)> after;
  const char* errorClass;
  const char* report;    // the report's second line
  const char* logAfter;  // the log's content afterwards, if it is to be checked
};
void PrintTo(const FatalCase& c, std::ostream* os) {
  *os << c.name;
}

class FatalReportTest : public DaemonTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalReportTest, ReportsOnInheritedStderrAndEnds1) {
  const FatalCase& c = GetParam();
  LaunchOptions launch;
  Fd held;
  c.before(dir_, launch, held);
  if (IsSkipped()) return;
  DaemonProcess daemon(dir_, launch);
  ExitStatus status = daemon.ParentStatus();
  if (c.after) {
    ASSERT_TRUE(launch.failFork || status.Succeeded()) << daemon.Stderr();
    c.after(daemon);
    const auto ended = daemon.WaitExit(12s);
    ASSERT_TRUE(ended.has_value()) << "still running";
    status = *ended;
  }
  EXPECT_TRUE(status.exited) << "signal " << status.signal;
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(MaskPlace(daemon.Stderr()), std::string("Exception ") + c.errorClass +
                                            " in module <unknown> at ########.\n" + c.report +
                                            "\n");
  if (c.logAfter != nullptr) {
    EXPECT_EQ(ReadFile(dir_.File("pellarkdaemon.log")), c.logAfter) << "the log is left untouched";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FatalReportTest,
    ::testing::Values(
        FatalCase{
            "PortTaken",
            [](TempDir& dir, LaunchOptions&, Fd& held) {
              WriteFile(dir.File("pellarkdaemon.log"), "keep me\n");
              held = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
              // Connections of earlier tests in this namespace may
              // linger in TIME_WAIT on 9300; the daemon binds past
              // them, and so must the holder, or nothing holds the port.
              const int one = 1;
              ::setsockopt(held.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
              const sockaddr_in any = Loopback(9300);
              ASSERT_EQ(::bind(held.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0)
                  << std::strerror(errno);
              ASSERT_EQ(::listen(held.Get(), 5), 0) << std::strerror(errno);
            },
            nullptr, "EIdCouldNotBindSocket",
            "Could not bind socket. Address and port are already in use.", "keep me\n"},
        FatalCase{
            "LinkPlantedByTheDirectoryOwner",
            [](TempDir& dir, LaunchOptions&, Fd&) {
              // Root runs the daemon in a directory another user owns,
              // who has made the log's name a link to root's file.
              if (!HostRoot()) GTEST_SKIP() << "needs the machine's root";
              WriteFile(dir.File("secret"), "root's own\n");
              ::chmod(dir.File("secret").c_str(), 0600);
              ASSERT_EQ(::chown(dir.Path().c_str(), kUnprivileged, kUnprivileged), 0);
              ASSERT_EQ(
                  ::symlink(dir.File("secret").c_str(), dir.File("pellarkdaemon.log").c_str()), 0);
              ASSERT_EQ(
                  ::lchown(dir.File("pellarkdaemon.log").c_str(), kUnprivileged, kUnprivileged), 0);
            },
            nullptr, "EInOutError", "I/O error 40.", "root's own\n"},
        FatalCase{"FifoWithoutAReaderInTheLogsPlace",
                  [](TempDir& dir, LaunchOptions&, Fd&) {
                    // The open would wait for a reader for ever; it fails
                    // at once instead, and the shell gets its status.
                    ASSERT_EQ(::mkfifo(dir.File("pellarkdaemon.log").c_str(), 0644), 0);
                  },
                  nullptr, "EInOutError", "I/O error 6.", nullptr},
        FatalCase{"DirectoryNamedLikeTheLog",
                  [](TempDir& dir, LaunchOptions&, Fd&) {
                    ::mkdir(dir.File("pellarkdaemon.log").c_str(), 0755);
                  },
                  nullptr, "EInOutError", "I/O error 21.", nullptr},
        FatalCase{"LogRemovedBetweenCycles", [](TempDir&, LaunchOptions&, Fd&) {},
                  [](DaemonProcess& daemon) {
                    ASSERT_TRUE(daemon.WaitForLogLines(2, 3s));
                    ASSERT_EQ(::unlink(daemon.LogPath().c_str()), 0);
                  },
                  "EInOutError", "File not found.", nullptr},
        FatalCase{"ForegroundWithAClosedPipe",
                  [](TempDir&, LaunchOptions& launch, Fd& held) {
                    // The reader has gone before the first console line;
                    // SIGPIPE is blocked, so the write fails instead.
                    int ends[2];
                    ::pipe2(ends, O_CLOEXEC);
                    ::close(ends[0]);
                    launch.failFork = true;
                    launch.stdoutFd = ends[1];
                    held = Fd(ends[1]);
                  },
                  [](DaemonProcess&) {}, "EInOutError", "I/O error 32.", nullptr},
        FatalCase{"FullFileSystem",
                  [](TempDir& dir, LaunchOptions& launch, Fd&) {
                    // A full tmpfs in a mount namespace of this test's own.
                    launch.workDir = dir.File("full");
                    ::mkdir(launch.workDir.c_str(), 0755);
                    if (::unshare(CLONE_NEWNS) != 0 ||
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                        ::mount("tmpfs", launch.workDir.c_str(), "tmpfs", 0, "size=16k") != 0) {
                      GTEST_SKIP() << "no private tmpfs: " << std::strerror(errno);
                    }
                    std::ofstream filler(launch.workDir + "/filler", std::ios::binary);
                    const std::string block(4096, 'f');
                    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size());
                  },
                  nullptr, "EInOutError", "I/O error 28.", nullptr}),
    [](const auto& test) { return std::string(test.param.name); });

// With any option given (as a service manager or an operator runs it) the
// report gains a last line that names what failed: the address and port,
// and whether of the line service or the metrics endpoint; the file and
// what was tried on it; the option; and the cause in words.  Without
// options the report is the two lines above.
struct NamedCase {
  const char* name;
  std::function<std::vector<std::string>(const TempDir&)> args;
  bool holdPort;  // 127.0.0.1:9300 held by the test
  std::function<std::string(const TempDir&)> cause;
  const char* errorClass;
};
void PrintTo(const NamedCase& c, std::ostream* os) {
  *os << c.name;
}

class NamedFatalReportTest : public DaemonTest, public ::testing::WithParamInterface<NamedCase> {};

TEST_P(NamedFatalReportTest, LastLineNamesWhatFailed) {
  const NamedCase& c = GetParam();
  Fd held;
  if (c.holdPort) {
    held = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(held.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in any = Loopback(9300);
    ASSERT_EQ(::bind(held.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(held.Get(), 5), 0);
  }
  LaunchOptions launch = LaunchOptions::Foreground();
  for (const std::string& arg : c.args(dir_)) launch.args.push_back(arg);
  DaemonProcess daemon(dir_, launch);
  const auto status = daemon.WaitExit(5s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(status->code, 1);
  const std::string report = MaskPlace(daemon.Stderr());
  const std::string head = std::string("Exception ") + c.errorClass + " in module <unknown> at ";
  EXPECT_EQ(report.rfind(head, 0), 0u) << report;
  // Two lines, then the cause.
  std::size_t second = report.find('\n');
  // A socket error's message holds a line break of its own ("# 99\r\n...").
  if (std::string(c.errorClass) == "EIdSocketError") second = report.find('\n', second + 1);
  const std::size_t third = report.find('\n', second + 1) + 1;
  EXPECT_EQ(report.substr(third), c.cause(dir_)) << report;
}

std::vector<NamedCase> NamedCases() {
  std::vector<NamedCase> cases{
      NamedCase{"PortHeld", [](const TempDir&) { return std::vector<std::string>{}; }, true,
                [](const TempDir&) {
                  return std::string(
                      "daemon: the line service: 0.0.0.0:9300: bind: Address already in use\n");
                },
                "EIdCouldNotBindSocket"},
      NamedCase{"PortHeldWithPort",
                [](const TempDir&) {
                  return std::vector<std::string>{"-p", "9300"};
                },
                true,
                [](const TempDir&) {
                  return std::string(
                      "daemon: the line service (--port 9300): 0.0.0.0:9300: bind: Address "
                      "already in use\n");
                },
                "EIdCouldNotBindSocket"},
      NamedCase{"AddressNotOnTheHost",
                [](const TempDir&) {
                  return std::vector<std::string>{"--bind", "192.0.2.77"};
                },
                false,
                [](const TempDir&) {
                  return std::string(
                      "daemon: the line service (--bind 192.0.2.77): 192.0.2.77:9300: bind: "
                      "Cannot assign requested address\n");
                },
                "EIdSocketError"},
      NamedCase{"LogInAMissingDirectory",
                [](const TempDir& dir) {
                  return std::vector<std::string>{"--log", dir.File("missing/p.log")};
                },
                false,
                [](const TempDir& dir) {
                  return "daemon: the log " + dir.File("missing/p.log") +
                         ": creating or emptying it: No such file or directory\n";
                },
                "EInOutError"},
      NamedCase{"RelativeLogInAMissingDirectory",
                [](const TempDir&) {
                  return std::vector<std::string>{"--log", "missing/p.log"};
                },
                false,
                [](const TempDir& dir) {
                  return "daemon: the log " + dir.File("missing/p.log") +
                         ": creating or emptying it: No such file or directory\n";
                },
                "EInOutError"},
      NamedCase{"PidFileInAMissingDirectory",
                [](const TempDir& dir) {
                  return std::vector<std::string>{"--pid-file", dir.File("missing/p.pid")};
                },
                false,
                [](const TempDir& dir) {
                  return "daemon: the PID file " + dir.File("missing/p.pid") +
                         " (--pid-file): creating and locking it: No such file or directory\n";
                },
                "EInOutError"}};
#ifdef PELLARK_HAS_METRICS
  cases.push_back(
      NamedCase{"MetricsOnTheLinePort",
                [](const TempDir&) {
                  return std::vector<std::string>{"--metrics", "9300"};
                },
                false,
                [](const TempDir&) {
                  return std::string(
                      "daemon: the metrics endpoint (--metrics): 0.0.0.0:9300: bind: Address "
                      "already in use\n");
                },
                "EIdCouldNotBindSocket"});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, NamedFatalReportTest, ::testing::ValuesIn(NamedCases()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace pellark::test
