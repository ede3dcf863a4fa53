// The daemon as a container runs it: in the foreground, standard output a
// pipe (the container's log).  A console line may wait on that pipe; what a
// client reads must not wait with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>

#include "tests/DaemonHarness.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

using ForegroundConsoleTest = WholeProgramTest;

// Into a pipe whose reader has stopped, a console line waits; a reply held
// back for the next one must be on its way before that wait.  The pipe is
// left with room for exactly one console line: the first "test" is
// answered (its reply held, since the second request is already in), and
// the second one's console line must wait.
TEST_F(ForegroundConsoleTest, HeldReplyLeavesBeforeTheConsoleWaitsOnAFullPipe) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const Fd reader(ends[0]), writer(ends[1]);
  ASSERT_EQ(::fcntl(reader.Get(), F_SETFL, O_NONBLOCK), 0);
  // A second way into the pipe that does not block, for the test's filling.
  const Fd filler(
      ::open(("/proc/self/fd/" + std::to_string(writer.Get())).c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_GE(filler.Get(), 0);
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.stdoutFd = writer.Get();
  DaemonProcess daemon(dir_, launch);
  Fd client = daemon.ConnectWhenListening();
  ASSERT_GE(client.Get(), 0);
  // The first heartbeat is on the console; then the pipe is emptied and
  // filled to one console line short of full.
  std::string console;
  ASSERT_TRUE(Eventually([&] {
    char piece[4096];
    for (ssize_t n; (n = ::read(reader.Get(), piece, sizeof piece)) > 0;)
      console.append(piece, static_cast<std::size_t>(n));
    return console.find('\n') != std::string::npos;
  }));
  const int capacity = ::fcntl(writer.Get(), F_GETPIPE_SZ);
  ASSERT_GE(capacity, 4096);
  const std::string page(4096, '.');
  for (int filled = 4096; filled < capacity; filled += 4096) {
    ASSERT_EQ(::write(filler.Get(), page.data(), page.size()), 4096);
  }
  const std::size_t consoleLine = std::string("Test command received\n").size();
  ASSERT_EQ(::write(filler.Get(), page.data(), page.size() - consoleLine),
            static_cast<ssize_t>(page.size() - consoleLine));

  ASSERT_TRUE(SendAll(client.Get(), "test\ntest\n"));
  EXPECT_EQ(ReadBytes(client.Get(), 8, 5s), "indeed\r\n")
      << "the first reply stayed held while the console waited";
  // The reader comes back: the second line goes through and is answered.
  std::string drained;
  std::string second;
  ASSERT_TRUE(Eventually([&] {
    char piece[65536];
    for (ssize_t n; (n = ::read(reader.Get(), piece, sizeof piece)) > 0;)
      drained.append(piece, static_cast<std::size_t>(n));
    if (second.size() < 8) second += ReadBytes(client.Get(), 8 - second.size(), 10ms);
    return second.size() == 8 &&
           drained.find("Test command received\nTest command received\n") != std::string::npos;
  })) << "console: "
      << drained.substr(drained.find_first_not_of('.'));
  EXPECT_EQ(second, "indeed\r\n");
  ExpectSigtermEndsWithStatus0(daemon);
}

// Fills the pipe behind the non-blocking `writer` to the brim.
void FillPipe(int writer) {
  const std::string page(4096, '.');
  while (::write(writer, page.data(), page.size()) > 0) {
  }
  while (::write(writer, ".", 1) > 0) {
  }
}

// Supervisors and container runtimes may hand over a non-blocking standard
// output.  A console line that cannot go now waits for the reader, as on a
// blocking pipe: here the pipe is full from the start, and thousands of
// pipelined requests come while the reader is away.  Each is answered, its
// console line before its reply, and nothing fails.
TEST_F(ForegroundConsoleTest, NonBlockingStandardOutputWaitsForItsReader) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  const Fd reader(ends[0]), writer(ends[1]);
  FillPipe(writer.Get());
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.stdoutFd = writer.Get();
  DaemonProcess daemon(dir_, launch);
  Fd client = daemon.ConnectWhenListening();
  ASSERT_GE(client.Get(), 0);
  constexpr std::size_t kRequests = 5000;
  std::string requests;
  for (std::size_t i = 0; i < kRequests; ++i) requests += "test\n";
  ASSERT_TRUE(SendAll(client.Get(), requests));
  std::string console, replies;
  const auto drain = [&] {
    char piece[65536];
    for (ssize_t n; (n = ::read(reader.Get(), piece, sizeof piece)) > 0;)
      console.append(piece, static_cast<std::size_t>(n));
  };
  ASSERT_TRUE(Eventually(
      [&] {
        // The reader comes back a little at a time.
        char piece[512];
        if (const ssize_t n = ::read(reader.Get(), piece, sizeof piece); n > 0)
          console.append(piece, static_cast<std::size_t>(n));
        char got[65536];
        if (const ssize_t n = ::recv(client.Get(), got, sizeof got, MSG_DONTWAIT); n > 0)
          replies.append(got, static_cast<std::size_t>(n));
        return replies.size() == 8 * kRequests || !daemon.Running();
      },
      30s))
      << replies.size() / 8 << " replies";
  drain();
  ASSERT_TRUE(daemon.Running()) << daemon.Stderr();
  EXPECT_EQ(daemon.Stderr(), "");
  std::string expected;
  for (std::size_t i = 0; i < kRequests; ++i) expected += "indeed\r\n";
  EXPECT_EQ(replies, expected);
  // Whole lines after the filling: the first heartbeat (which a client may
  // come before, as the server listens before the first cycle) and one
  // line per request.
  std::istringstream lines(console.substr(console.find_first_not_of('.')));
  std::size_t received = 0, heartbeats = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Test command received") {
      ++received;
    } else if (line.rfind("Pellark Server daemon activated at ", 0) == 0 && line.size() == 54) {
      ++heartbeats;
    } else {
      ADD_FAILURE() << "not a whole console line: " << line.substr(0, 80);
      break;
    }
  }
  EXPECT_EQ(received, kRequests);
  EXPECT_GE(heartbeats, 1u);
  ExpectSigtermEndsWithStatus0(daemon);
}

// A signal still interrupts the main thread's console line while it waits
// for the reader, on a blocking and on a non-blocking pipe alike: nothing of
// the line has gone, so the line fails with error 4 (EINTR, whose message is
// "Too many open files") and the daemon ends.
TEST_F(ForegroundConsoleTest, SigtermInterruptsAHeartbeatWaitingForTheReader) {
  for (const int blocking : {1, 0}) {
    SCOPED_TRACE(blocking != 0 ? "blocking" : "non-blocking");
    TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const Fd reader(ends[0]), writer(ends[1]);
    FillPipe(writer.Get());
    // The daemon's end: blocking or not, as its supervisor made it.
    const Fd daemonEnd(::open(("/proc/self/fd/" + std::to_string(writer.Get())).c_str(),
                              O_WRONLY | O_CLOEXEC | (blocking != 0 ? 0 : O_NONBLOCK)));
    ASSERT_GE(daemonEnd.Get(), 0);
    LaunchOptions launch = LaunchOptions::Foreground();
    launch.stdoutFd = daemonEnd.Get();
    DaemonProcess daemon(dir, launch);
    // The log's heartbeat comes before the console's, which then waits.
    ASSERT_TRUE(daemon.WaitForLogLines(2, 5s));
    const std::string mainThread =
        "/proc/" + std::to_string(daemon.Pid()) + "/task/" + std::to_string(daemon.Pid()) + "/stat";
    ASSERT_TRUE(Eventually([&] { return StatState(mainThread) == 'S'; }));
    daemon.Signal(SIGTERM);
    const auto status = daemon.WaitExit(5s);
    ASSERT_TRUE(status.has_value()) << "the signal did not end the wait";
    EXPECT_TRUE(status->exited && status->code == 1);
    EXPECT_NE(daemon.Stderr().find("EInOutError"), std::string::npos) << daemon.Stderr();
    EXPECT_NE(daemon.Stderr().find("\nToo many open files.\n"), std::string::npos)
        << daemon.Stderr();
  }
}

// A log collector that stopped reading: standard output is a FIFO held open
// and never read, filled by the console lines of pipelined requests, and
// connection threads have lines that cannot go.  SIGTERM still ends the
// daemon at once: in its pause (status 0), and without a pause (fork failed)
// in a heartbeat whose console line it interrupts (error 4, status 1).  What
// reached the FIFO is whole lines.
TEST_F(ForegroundConsoleTest, SigtermEndsADaemonWhoseStandardOutputIsNoLongerRead) {
  struct Case {
    const char* name;
    bool nonBlocking;
    bool failFork;
  };
  for (const Case& each : {Case{"blocking", false, false}, Case{"non-blocking", true, false},
                           Case{"blocking, fork failed", false, true},
                           Case{"non-blocking, fork failed", true, true}}) {
    SCOPED_TRACE(each.name);
    TempDir dir;
    const std::string fifo = dir.File("collector");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Fd held(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));  // open, never read
    ASSERT_GE(held.Get(), 0);
    const Fd daemonEnd(
        ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC | (each.nonBlocking ? O_NONBLOCK : 0)));
    ASSERT_GE(daemonEnd.Get(), 0);
    LaunchOptions launch = LaunchOptions::Foreground();
    if (each.failFork) {
      launch = LaunchOptions();
      launch.failFork = true;
    }
    launch.stdoutFd = daemonEnd.Get();
    DaemonProcess daemon(dir, launch);
    Fd client = daemon.ConnectWhenListening();
    ASSERT_GE(client.Get(), 0);
    ASSERT_TRUE(daemon.WaitForLogLines(2, 5s));
    // More console lines than the FIFO holds.
    std::string requests;
    for (int i = 0; i < 5000; ++i) requests += "test\n";
    ASSERT_TRUE(SendAll(client.Get(), requests));
    const int capacity = ::fcntl(held.Get(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 4096);
    ASSERT_TRUE(Eventually([&] {
      int queued = 0;
      return ::ioctl(held.Get(), FIONREAD, &queued) == 0 && queued > capacity - 4096;
    })) << "the FIFO never filled";
    const auto sent = std::chrono::steady_clock::now();
    daemon.Signal(SIGTERM);
    const auto status = daemon.WaitExit(1s + kSignalDelay);
    if (!status) {
      ADD_FAILURE() << "still running after SIGTERM";
      continue;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s + kSignalDelay);
    if (each.failFork && status->code == 1) {
      EXPECT_NE(daemon.Stderr().find("\nToo many open files.\n"), std::string::npos)
          << daemon.Stderr();
    } else {
      EXPECT_TRUE(status->Succeeded()) << daemon.Stderr();
    }
    ASSERT_EQ(::fcntl(held.Get(), F_SETFL, O_NONBLOCK), 0);
    std::string console;
    char piece[65536];
    for (ssize_t n; (n = ::read(held.Get(), piece, sizeof piece)) > 0;)
      console.append(piece, static_cast<std::size_t>(n));
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console.back(), '\n') << "a torn last line";
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) {
      if (line == "Test command received") continue;
      if (line.rfind("Pellark Server daemon activated at ", 0) == 0 && line.size() == 54) continue;
      ADD_FAILURE() << "not a whole console line: " << line.substr(0, 80);
      break;
    }
  }
}

}  // namespace
}  // namespace pellark::test
