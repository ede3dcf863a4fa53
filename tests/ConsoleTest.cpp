#include "base/Console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/EInOutError.h"
#include "tests/ScriptedSink.h"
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
    if (savedOutput_ >= 0) RestoreStandardOutput();
    MutexLock lock(ConsoleLock);
    ConsoleStream().Close();
    ConsoleStream().Bind("");
  }

  // Descriptor 1 leads into `descriptor` until RestoreStandardOutput, and the
  // console stream is standard output again, opened by its next line.
  void StandardOutputInto(int descriptor) {
    std::fflush(stdout);
    savedOutput_ = ::dup(1);
    ASSERT_EQ(::dup2(descriptor, 1), 1);
    MutexLock lock(ConsoleLock);
    ConsoleStream().Close();
    ConsoleStream().Bind("");
  }
  void RestoreStandardOutput() {
    {
      MutexLock lock(ConsoleLock);
      ConsoleStream().Close();
    }
    ::dup2(savedOutput_, 1);
    ::close(savedOutput_);
    savedOutput_ = -1;
  }

  int savedOutput_ = -1;

  test::TempDir dir_;
  std::string console_ = dir_.File("console.txt");
};

// A connection thread holding a reply back asks TryWrite first: it must say
// "may wait" exactly when the line could wait, so the reply is pushed then
// and only then.
TEST_F(ConsoleTest, TryWriteDeclinesOnlyWhereTheLineMayWait) {
  EXPECT_TRUE(ConsoleLine("free").TryWrite()) << "a file never waits";
  {
    // A lock held past a brief spin is a wait, whatever the sink; the line
    // is left to the holder.
    std::promise<bool> tried;
    std::thread busy;
    {
      MutexLock held(ConsoleLock);
      busy = std::thread([&] {
        ConsoleLine line("busy");
        tried.set_value(line.TryWrite());
        line.Write();
      });
      auto result = tried.get_future();
      const bool answered = result.wait_for(5s) == std::future_status::ready;
      EXPECT_TRUE(answered) << "TryWrite waited for the lock";
      if (answered) {
        EXPECT_FALSE(result.get());
      }
    }
    busy.join();
    MutexLock lock(ConsoleLock);
    ConsoleStream().Flush();
    EXPECT_EQ(test::ReadFile(console_), "free\nbusy\n");
  }

  // A standard output that is a pipe: room, no room, and a busy lock.
  // The console writes block; the test fills and drains the pipe through
  // descriptors of its own that do not.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int filler =
      ::open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  StandardOutputInto(ends[1]);
  {
    ConsoleLine line("room");
    EXPECT_TRUE(line.TryWrite()) << "a pipe with room takes the line at once";
    line.Write();
  }
  const std::string block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  std::future<void> writing;
  {
    auto line = std::make_unique<ConsoleLine>("full");
    EXPECT_FALSE(line->TryWrite()) << "a full pipe would make the line wait";
    writing = std::async(std::launch::async, [line = std::move(line)] { line->Write(); });
  }
  EXPECT_EQ(writing.wait_for(50ms), std::future_status::timeout) << "the line waits for room";
  std::string drained;
  ASSERT_TRUE(test::Eventually([&] {
    char piece[65536];
    for (ssize_t n; (n = ::read(ends[0], piece, sizeof piece)) > 0;)
      drained.append(piece, static_cast<std::size_t>(n));
    return writing.wait_for(0ms) == std::future_status::ready;
  }));
  writing.get();
  EXPECT_EQ(drained.substr(0, 5), "room\n");
  EXPECT_EQ(drained.find("full\n"), drained.size() - 5) << "the waiting line came last, whole";
  RestoreStandardOutput();
  ::close(filler);
  ::close(ends[0]);
  ::close(ends[1]);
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
        // Appended piece by piece: g++ 12 sees a false overlap (-Wrestrict)
        // in "w" + to_string(...) in an optimised 32-bit build.
        std::string line(1, 'w');
        line += std::to_string(w);
        line += ' ';
        line += std::to_string(i);
        line += ' ';
        line.append(static_cast<std::size_t>(i % 37), '.');
        WriteConsoleLine(line);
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
  StandardOutputInto(ends[1]);
  ::close(ends[1]);
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);  // the writer inherits it
  std::atomic<pid_t> writer{0};
  std::atomic<int> raised{0};
  bool sleeping = false;
  std::thread waiting;
  {
    MutexLock lock(ConsoleLock);  // taken first: the writer must find it busy
    waiting = std::thread([&] {
      writer = static_cast<pid_t>(::syscall(SYS_gettid));
      try {
        ConsoleLine("lost").Write();
      } catch (const EInOutError& e) {
        raised = e.ErrorCode();
      }
    });
    sleeping = test::Eventually([&] { return writer != 0 && test::ThreadSleeping(writer); });
    TextStream::WriteOutTurn turn;
    ConsoleLine::WriteAllWaiting(turn);  // the holder writes it, and goes on
  }
  waiting.join();
  RestoreStandardOutput();
  const timespec now{0, 0};
  while (::sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    // the holder's failed write left it pending on this thread
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_TRUE(sleeping) << "the writer must wait for the lock";
  EXPECT_EQ(raised, EPIPE);
}

// A console line whose write-out fails part-way is finished before any
// other byte, on a standard output (lines gathered per system call) and on a
// named file (a 128-byte buffer) alike: the console holds whole lines only,
// and the failure is raised on one writer.
TEST_F(ConsoleTest, AWriteOutCutPartWayLeavesOnlyWholeLines) {
  for (const bool standardOutput : {true, false}) {
    SCOPED_TRACE(standardOutput ? "standard output" : "named file");
    test::ScriptedSink sink({{5, 0}, {0, EIO}});
    {
      MutexLock lock(ConsoleLock);
      ConsoleStream().Close();
      ConsoleStream().Bind(standardOutput ? "" : console_);
      ConsoleStream().OpenNew();
      ConsoleStream().UseSink(&sink);
    }
    constexpr int kLines = 12;
    int failed = 0;
    for (int i = 0; i < kLines; ++i) {
      try {
        ConsoleLine("Test command received").Write();
      } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), EIO);
        ++failed;
      }
    }
    {
      MutexLock lock(ConsoleLock);
      ConsoleStream().Close();
      ConsoleStream().UseSink(nullptr);
    }
    EXPECT_EQ(failed, 1);
    ASSERT_FALSE(sink.content.empty());
    EXPECT_EQ(sink.content.back(), '\n');
    std::istringstream lines(sink.content);
    int whole = 0;
    for (std::string line; std::getline(lines, line); ++whole) {
      ASSERT_EQ(line, "Test command received") << "a torn line in: " << sink.content;
    }
    // Standard output: the cut line is finished, every line is there.  The
    // buffer: the lines of the failed write-out that had not begun are lost.
    if (standardOutput) {
      EXPECT_EQ(whole, kLines);
    }
  }
}

}  // namespace
}  // namespace pellark
