// The daemon as a container runs it: in the foreground, standard output a
// pipe (the container's log).  A console line may wait on that pipe; what a
// client reads must not wait with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
  })) << "console: " << drained.substr(drained.find_first_not_of('.'));
  EXPECT_EQ(second, "indeed\r\n");
  ExpectSigtermEndsWithStatus0(daemon);
}

}  // namespace
}  // namespace pellark::test
