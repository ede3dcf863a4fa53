#include "base/Console.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/EInOutError.h"
#include "tests/TestSupport.h"

namespace pellark {
namespace {

using namespace std::chrono_literals;

// The console led into a file of the test's own.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Bind(console_);
    ConsoleStream().OpenNew();
  }
  void TearDown() override {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Close();
    ConsoleStream().Bind("");
  }

  test::TempDir dir_;
  std::string console_ = dir_.File("console.txt");
};

// A connection thread holding a reply back must get to push it before it
// sleeps on a busy ConsoleLock, and only then.
TEST_F(ConsoleTest, BeforeWaitRunsOnlyWhenTheLockIsBusy) {
  std::atomic<int> calls{0};
  const auto count = [&] { ++calls; };
  WriteConsoleLine("free", count);
  EXPECT_EQ(calls, 0) << "a free lock and a file: no wait, no call";

  std::future<void> writer;
  {
    MutexLock held(ConsoleLock);
    writer = std::async(std::launch::async, [&] { WriteConsoleLine("busy", count); });
    EXPECT_TRUE(test::Eventually([&] { return calls == 1; }, 5s))
        << "the call must come while the lock is still held";
  }
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  MutexLock lock(ConsoleLock);
  ConsoleStream().Close();
  EXPECT_EQ(test::ReadFile(console_), "free\nbusy\n");
}

// Many writers at once: every line arrives whole and once, and each writer's
// lines in the order it wrote them (write-outs leave after the lock, in the
// order their buffers filled).
TEST_F(ConsoleTest, LinesOfManyThreadsArriveWholeOnceAndInOrder) {
  constexpr int kWriters = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths vary, so lines straddle the buffer's edge at every offset.
        WriteConsoleLine("w" + std::to_string(w) + " " + std::to_string(i) + " " +
                         std::string(static_cast<std::size_t>(i % 37), '.'));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Close();
  }
  std::istringstream lines(test::ReadFile(console_));
  std::vector<int> next(kWriters, 0);
  int total = 0;
  for (std::string line; std::getline(lines, line); ++total) {
    int w = -1, i = -1;
    char dots[64] = {};
    ASSERT_GE(std::sscanf(line.c_str(), "w%d %d %63s", &w, &i, dots), 2) << line;
    ASSERT_TRUE(w >= 0 && w < kWriters) << line;
    ASSERT_EQ(i, next[static_cast<std::size_t>(w)]) << "writer " << w << " out of order: " << line;
    ASSERT_EQ(std::string(dots), std::string(static_cast<std::size_t>(i % 37), '.')) << line;
    ++next[static_cast<std::size_t>(w)];
  }
  EXPECT_EQ(total, kWriters * kLines);
}

// The holder of ConsoleLock writes the lines waiting for it; when one fails
// (here a standard output whose reader has gone), the failure is raised on
// the thread whose line it was, never on the holder.
TEST_F(ConsoleTest, AWaitingLineFailsOnItsOwnThread) {
  // Descriptor 1 leads into a pipe with no reader while the test runs.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  std::fflush(stdout);
  const int savedOutput = ::dup(1);
  ASSERT_EQ(::dup2(ends[1], 1), 1);
  ::close(ends[1]);
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);  // the writer inherits it
  {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Close();
    ConsoleStream().Bind("");  // standard output, opened by the next line
  }
  std::atomic<pid_t> writer{0};
  std::atomic<int> raised{0};
  bool sleeping = false, holderRaised = false;
  std::thread waiting;
  {
    MutexLock lock(ConsoleLock);  // taken first: the writer must find it busy
    waiting = std::thread([&] {
      writer = static_cast<pid_t>(::syscall(SYS_gettid));
      try {
        WriteConsoleLine("lost", [] {});
      } catch (const EInOutError& e) {
        raised = e.ErrorCode();
      }
    });
    sleeping = test::Eventually([&] { return writer != 0 && test::ThreadSleeping(writer); });
    TextStream::WriteOutTurn turn;
    try {
      WaitingConsoleLine::WriteAllWaiting(turn);
    } catch (const EInOutError&) {
      holderRaised = true;
    }
  }
  waiting.join();
  ::dup2(savedOutput, 1);
  ::close(savedOutput);
  const timespec now{0, 0};
  while (::sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    // the holder's failed write left it pending on this thread
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_TRUE(sleeping) << "the writer must wait for the lock";
  EXPECT_FALSE(holderRaised);
  EXPECT_EQ(raised, EPIPE);
}

TEST_F(ConsoleTest, BeforeWaitRunsForAStandardOutput) {
  {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Close();
    ConsoleStream().Bind("");  // closed: the next line opens descriptor 1
  }
  int calls = 0;
  WriteConsoleLine("to standard output", [&] { ++calls; });
  EXPECT_EQ(calls, 1) << "a write to a pipe or terminal may block";
}

}  // namespace
}  // namespace pellark
