#include "base/Console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/EInOutError.h"
#include "base/Wait.h"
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

// A thread with a part of its own in the console's waits (a connection's,
// which lets go of a held reply) is asked to wait exactly when its console
// line has no room: never for a file or a pipe with room.
struct CountedWait final : RoomWait {
  virtual ~CountedWait() = default;
  void LetGo() noexcept override { ++letGo; }
  int WaitForRoom(int descriptor) noexcept override {
    ++waits;
    return pellark::WaitForRoom(descriptor);
  }
  std::atomic<int> letGo{0};
  std::atomic<int> waits{0};
};

TEST_F(ConsoleTest, AThreadsOwnWaitIsUsedOnlyWhenItsLineHasNoRoom) {
  CountedWait held;
  WriteConsoleLine("free", &held);
  EXPECT_EQ(held.waits, 0) << "a file never waits";

  // A standard output that is a pipe: room, then none.  The test fills and
  // drains the pipe through descriptors of its own that do not block.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int filler =
      ::open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  StandardOutputInto(ends[1]);
  WriteConsoleLine("room", &held);
  EXPECT_EQ(held.waits, 0) << "a pipe with room takes the line at once";
  const std::string block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  auto writing = std::async(std::launch::async, [&] { WriteConsoleLine("full", &held); });
  EXPECT_TRUE(test::Eventually([&] { return held.waits == 1; }))
      << "its own wait, when there is no room";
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

extern "C" void NoteSignal(int) {}

// A connection thread's line waits for the reader holding ConsoleLock; the
// thread that takes signals (the main thread's heartbeat) waits for the lock
// only until a signal comes: its line, of which nothing is out, fails with
// EINTR, and the connection thread's line still goes once the reader is back.
TEST_F(ConsoleTest, ASignalEndsTheWaitOfTheThreadThatTakesSignals) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int filler =
      ::open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  StandardOutputInto(ends[1]);
  const std::string block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  struct sigaction action {};
  action.sa_handler = NoteSignal;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGUSR1);

  // A connection thread's line waits for the reader (and ends with EPIPE
  // when the reader goes at the end).
  auto connection = std::async(std::launch::async, [] {
    try {
      WriteConsoleLine("connection");
    } catch (const EInOutError& e) {
      return e.ErrorCode();
    }
    return 0;
  });
  ASSERT_EQ(connection.wait_for(50ms), std::future_status::timeout);
  std::atomic<pid_t> mainLike{0};
  std::promise<pthread_t> handle;
  auto heartbeat = std::async(std::launch::async, [&] {
    TakeSignalsInWaits(taken);
    handle.set_value(::pthread_self());
    mainLike = static_cast<pid_t>(::syscall(SYS_gettid));
    try {
      WriteConsoleLine("heartbeat");
    } catch (const EInOutError& e) {
      return e.ErrorCode();
    }
    return 0;
  });
  const pthread_t thread = handle.get_future().get();
  // In a wait that takes signals (ppoll), not in the lock's futex.
  ASSERT_TRUE(test::Eventually([&] {
    return mainLike != 0 && test::ThreadSleeping(mainLike) &&
           test::ReadFile("/proc/self/task/" + std::to_string(mainLike) + "/wchan").find("futex") ==
               std::string::npos;
  }));
  ASSERT_EQ(::pthread_kill(thread, SIGUSR1), 0);
  const bool ended = heartbeat.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the signal did not end the wait";
  if (ended) {
    EXPECT_EQ(heartbeat.get(), EINTR);
  }
  // The connection thread's line goes when the reader comes back.
  ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  std::string drained;
  ASSERT_TRUE(test::Eventually([&] {
    char piece[65536];
    for (ssize_t n; (n = ::read(ends[0], piece, sizeof piece)) > 0;)
      drained.append(piece, static_cast<std::size_t>(n));
    return connection.wait_for(0ms) == std::future_status::ready;
  }));
  EXPECT_EQ(connection.get(), 0);
  EXPECT_EQ(drained.substr(drained.find_first_not_of('x')), "connection\n");
  ::sigaction(SIGUSR1, &previous, nullptr);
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
  std::atomic<pid_t> writers[2] = {0, 0};
  std::atomic<int> raised[2] = {0, 0};
  bool sleeping = false;
  std::thread waiting[2];
  {
    MutexLock lock(ConsoleLock);  // taken first: both writers must find it busy
    for (int i = 0; i < 2; ++i) {
      waiting[i] = std::thread([&, i] {
        writers[i] = static_cast<pid_t>(::syscall(SYS_gettid));
        try {
          WriteConsoleLine(i == 0 ? "lost" : "also lost");
        } catch (const EInOutError& e) {
          raised[i] = e.ErrorCode();
        }
      });
    }
    sleeping = test::Eventually([&] {
      return writers[0] != 0 && writers[1] != 0 && test::ThreadSleeping(writers[0]) &&
             test::ThreadSleeping(writers[1]);
    });
  }  // the first to get the lock writes both lines
  for (std::thread& each : waiting) each.join();
  RestoreStandardOutput();
  const timespec now{0, 0};
  while (::sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    // the holder's failed write left it pending on this thread
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_TRUE(sleeping) << "the writers must wait for the lock";
  EXPECT_EQ(raised[0], EPIPE);
  EXPECT_EQ(raised[1], EPIPE);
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
        WriteConsoleLine("Test command received");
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

// A thread's part in the console's waits that the test steers: how its wait
// for room ends, and how often it let go of what it holds back.
struct SteeredWait final : RoomWait {
  explicit SteeredWait(std::function<int(int)> wait) : wait_(std::move(wait)) {}
  virtual ~SteeredWait() = default;
  void LetGo() noexcept override { ++letGo; }
  int WaitForRoom(int descriptor) noexcept override {
    ++waits;
    return wait_(descriptor);
  }
  std::atomic<int> letGo{0};
  std::atomic<int> waits{0};

 private:
  std::function<int(int)> wait_;
};

// A pipe as standard output, full, with a way for the test to drain it.
class FullPipe {
 public:
  FullPipe() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    reader_ = ends[0];
    writer_ = ends[1];
    ::fcntl(reader_, F_SETFL, O_NONBLOCK);
    const int filler =
        ::open(("/proc/self/fd/" + std::to_string(writer_)).c_str(), O_WRONLY | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, "x", 1) > 0) {
    }
    ::close(filler);
  }
  ~FullPipe() {
    ::close(reader_);
    ::close(writer_);
  }
  int Writer() const { return writer_; }
  // What was written after the filling, read so far.
  std::string Drain() {
    char piece[65536];
    for (ssize_t n; (n = ::read(reader_, piece, sizeof piece)) > 0;)
      drained_.append(piece, static_cast<std::size_t>(n));
    const std::size_t begin = drained_.find_first_not_of('x');
    return begin == std::string::npos ? "" : drained_.substr(begin);
  }

 private:
  int reader_ = -1;
  int writer_ = -1;
  std::string drained_;
};

// The lines the holder of ConsoleLock took with its own but could not write
// go back to their threads when its wait for room ends otherwise (its
// connection closed): the holder's line fails with what ended its wait, and
// every other line is written by its own thread once the reader is back.
// (Nothing is checked while the full pipe is standard output: a failure's
// message would wait in it.)
TEST_F(ConsoleTest, LinesHandedBackByAHolderWhoseWaitEndedAreWrittenByTheirThreads) {
  FullPipe pipe;
  StandardOutputInto(pipe.Writer());
  // The first wait for room (the holder's) ends when the test says; later
  // ones wait for the reader.
  std::atomic<bool> firstTaken{false}, endFirst{false};
  const auto steered = [&](int descriptor) {
    if (!firstTaken.exchange(true)) {
      while (!endFirst) std::this_thread::sleep_for(1ms);
      return ECONNABORTED;
    }
    return WaitForRoom(descriptor);
  };
  SteeredWait waits[2] = {SteeredWait(steered), SteeredWait(steered)};
  std::atomic<pid_t> writers[2] = {0, 0};
  std::future<int> writing[2];
  bool bothWaited = false;
  {
    MutexLock lock(ConsoleLock);  // both lines wait for it: the holder takes both
    for (int i = 0; i < 2; ++i) {
      writing[i] = std::async(std::launch::async, [&, i] {
        writers[i] = static_cast<pid_t>(::syscall(SYS_gettid));
        try {
          WriteConsoleLine(i == 0 ? "first thread" : "second thread", &waits[i]);
        } catch (const EInOutError& e) {
          return e.ErrorCode();
        }
        return 0;
      });
    }
    bothWaited = test::Eventually([&] {
      return writers[0] != 0 && writers[1] != 0 && test::ThreadSleeping(writers[0]) &&
             test::ThreadSleeping(writers[1]);
    });
  }
  const bool holderWaited = test::Eventually([&] { return waits[0].waits + waits[1].waits == 1; });
  const int holder = waits[0].waits == 1 ? 0 : 1;
  const int other = 1 - holder;
  endFirst = true;
  const int holderError = writing[holder].get();
  const bool otherEnded = test::Eventually([&] {
    pipe.Drain();
    return writing[other].wait_for(0ms) == std::future_status::ready;
  });
  const int otherError = otherEnded ? writing[other].get() : -1;
  const std::string drained = pipe.Drain();
  RestoreStandardOutput();
  ASSERT_TRUE(bothWaited && holderWaited) << "both lines must wait for one holder";
  EXPECT_EQ(holderError, ECONNABORTED) << "the holder's line fails with its wait";
  ASSERT_TRUE(otherEnded);
  EXPECT_EQ(otherError, 0);
  EXPECT_EQ(drained, other == 0 ? "first thread\n" : "second thread\n")
      << "the line handed back was not written by its thread";
}

// A line the sink took part of when it ran out of room is finished after
// the wait, once: its rest goes first, and the line is never written again.
TEST_F(ConsoleTest, ALineCutPartWayIsFinishedOnceAfterTheWait) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  StandardOutputInto(ends[1]);
  test::ScriptedSink sink({{5, 0}, {0, EAGAIN}, {3, 0}, {0, EAGAIN}});
  {
    MutexLock lock(ConsoleLock);
    ConsoleStream().OpenNew();
    ConsoleStream().UseSink(&sink);
  }
  SteeredWait room([](int) { return 0; });  // room at once
  WriteConsoleLine("Test command received", &room);
  WriteConsoleLine("Server is shutting down", &room);
  {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Close();
    ConsoleStream().UseSink(nullptr);
  }
  RestoreStandardOutput();
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(sink.content, "Test command received\nServer is shutting down\n");
  EXPECT_EQ(room.waits, 2);
}

// A connection thread whose line waits for the holder of ConsoleLock (who
// waits for the reader) lets go of the reply it holds back while it waits,
// so its client is not kept waiting with the console.  (Checked once the
// full pipe is no longer standard output.)
TEST_F(ConsoleTest, AWriterWaitingForTheHolderLetsGoOfItsHeldReply) {
  FullPipe pipe;
  StandardOutputInto(pipe.Writer());
  SteeredWait holderWait([](int descriptor) { return WaitForRoom(descriptor); });
  auto holder = std::async(std::launch::async, [&] { WriteConsoleLine("holder", &holderWait); });
  const bool holderWaits = test::Eventually([&] { return holderWait.waits == 1; });
  SteeredWait waiterWait([](int descriptor) { return WaitForRoom(descriptor); });
  auto waiter = std::async(std::launch::async, [&] { WriteConsoleLine("waiter", &waiterWait); });
  const bool letGo = test::Eventually([&] { return waiterWait.letGo >= 1; });
  const bool stillWaiting = waiter.wait_for(0ms) == std::future_status::timeout;
  const int waiterWaits = waiterWait.waits;
  const bool ended = test::Eventually([&] {
    pipe.Drain();
    return holder.wait_for(0ms) == std::future_status::ready &&
           waiter.wait_for(0ms) == std::future_status::ready;
  });
  const std::string drained = pipe.Drain();
  RestoreStandardOutput();
  ASSERT_TRUE(holderWaits && ended);
  holder.get();
  waiter.get();
  EXPECT_TRUE(letGo) << "the held reply waited with the console";
  EXPECT_TRUE(stillWaiting) << "its line went out before the reader came back";
  EXPECT_EQ(waiterWaits, 0) << "the holder waits for room, not this thread";
  EXPECT_EQ(drained, "holder\nwaiter\n");
}

}  // namespace
}  // namespace pellark
