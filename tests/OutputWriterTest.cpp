/*
 * Checks that OutputWriter keeps lines whole and in order when a write is short, interrupted, out
 * of room or failing. The table cases send batches through a ScriptedSink, whose script decides
 * how successive writes end, and then compare everything the sink received. One writer serves all
 * batches of a case, because the subject is what it carries from one call to the next: the rest of
 * a cut line, or a lost line still to be skipped. The pipe tests use real descriptors, for waiting
 * on a full pipe and for recognising the null device.
 */
#include "base/OutputWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "tests/ScriptedSink.h"
#include "tests/TestSupport.h"

namespace pellark {
namespace {

using namespace std::chrono_literals;
using test::ScriptedSink;

// Every few bytes, whatever is asked.
std::vector<ScriptedSink::Step> Trickle(std::size_t step, int calls) {
  // Parentheses choose the count-and-value constructor: Trickle(3, 40) is forty steps of three
  // bytes, 120 in all, more than the 63 bytes its case writes.
  return std::vector<ScriptedSink::Step>(static_cast<std::size_t>(calls), {step, 0});
}

// One call on the writer. Entries in lines carry no newline and arrive in the sink with one, while
// bytes must bring their own. Both are views, so the text has to outlive the case.
struct Batch {
  std::vector<std::string_view> lines;  // empty: `bytes` as one raw write-out
  std::string_view bytes;
  int error = 0;          // what the write-out gives
  // A line cut part way does not count: "first" stopped after four bytes leaves this at 0.
  std::size_t whole = 0;  // lines that left whole before the failure
};

// The script runs on across the batches and does not restart, so a failure in one batch can leave
// steps for the next. Once it is used up, the cases expect the sink to take everything.
struct WriteOutCase {
  const char* name;
  std::vector<ScriptedSink::Step> script;
  std::vector<Batch> batches;
  std::string content;  // what the sink holds in the end
  // Raw bytes wait for room, while lines return EAGAIN to the caller and leave this at 0.
  int waits = 0;        // waits for room
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const WriteOutCase& c, std::ostream* out) {
  *out << c.name;
}

class OutputWriterTest : public ::testing::TestWithParam<WriteOutCase> {};

// A raw write that fails keeps just the line already begun. After "abc", a failing "def\nlost"
// leaves "def\n" to be sent first next time; "lost" is dropped, and so is what follows it up to
// its newline, even though those later calls return 0.
TEST_P(OutputWriterTest, KeepsEveryLineWholeAndInOrder) {
  const WriteOutCase& c = GetParam();
  ScriptedSink sink(c.script);
  OutputWriter writer;
  // The sink is declared before the writer, so it is still there when the writer is destroyed.
  writer.UseSink(&sink);
  for (std::size_t i = 0; i < c.batches.size(); ++i) {
    const Batch& batch = c.batches[i];
    std::size_t whole = 0;
    bool cut = false;
    const int error = batch.lines.empty() ? writer.Write(-1, batch.bytes.data(), batch.bytes.size())
                                          : writer.WriteLines(-1, batch.lines.data(),
                                                              batch.lines.size(), whole, cut);
    // An expectation rather than an assertion, so the later batches still run and show what state
    // the failure left behind.
    EXPECT_EQ(error, batch.error) << "batch " << i;
    if (!batch.lines.empty()) {
      EXPECT_EQ(whole, batch.whole) << "batch " << i;
    }
  }
  EXPECT_EQ(sink.content, c.content);
  EXPECT_EQ(sink.waits, c.waits);
}

// Batches hold views of this string, so it needs static storage to outlast the parameters.
const std::string kChunk(128, 'c');  // a full buffer, its line not ended

// Where a failure falls decides what is kept. In the ENOSPC case with lines, six bytes are exactly
// "first\n", so one line is whole, nothing is kept and "third" comes next. In the torn line case
// four bytes leave " line\n" over, which goes out before "next", while "not begun" is lost. In the
// case cut twice, "cu" leaves, then "t t" on the next call, and "wice\n" still comes ahead of
// "next". A signal fails a line only before its first byte; after that the write goes on.
INSTANTIATE_TEST_SUITE_P(
    Sinks, OutputWriterTest,
    ::testing::Values(
        WriteOutCase{"ShortWritesGoOnWhereTheyStopped",
                     Trickle(3, 40),
                     {{{"Test command received", "Server is shutting down"}, {}, 0, 2},
                      {{}, "a buffer's bytes\n", 0, 0}},
                     "Test command received\nServer is shutting down\na buffer's bytes\n"},
        WriteOutCase{"ABufferWithNoRoomNowWaitsForRoomThenGoesOn",
                     {{4, 0}, {0, EAGAIN}, {2, 0}, {0, EWOULDBLOCK}},
                     {{{}, "first\nsecond\n", 0, 0}},
                     "first\nsecond\n",
                     2},
        WriteOutCase{"LinesWithNoRoomSaySoAndTheCutRestGoesFirstLater",
                     {{4, 0}, {0, EAGAIN}},
                     {{{"first", "second"}, {}, EAGAIN, 0}, {{"second"}, {}, 0, 1}},
                     "first\nsecond\n"},
        WriteOutCase{"ASignalBeforeTheFirstByteFailsTheLineAlone",
                     {{0, EINTR}},
                     {{{"lost"}, {}, EINTR, 0}, {{"next"}, {}, 0, 1}},
                     "next\n"},
        WriteOutCase{"ASignalPartWayIsNoFailure",
                     {{4, 0}, {0, EINTR}, {3, 0}, {0, EINTR}},
                     {{{"begun line", "and the next"}, {}, 0, 2}},
                     "begun line\nand the next\n"},
        WriteOutCase{"AFailurePartWayKeepsTheRestOfTheCutLineFirst",
                     {{4, 0}, {0, EIO}},
                     {{{"torn line", "not begun"}, {}, EIO, 0}, {{"next"}, {}, 0, 1}},
                     "torn line\nnext\n"},
        WriteOutCase{"AFailureAtALineStartLosesOnlyWhatIsNotOut",
                     {{6, 0}, {0, ENOSPC}},
                     {{{"first", "second"}, {}, ENOSPC, 1}, {{"third"}, {}, 0, 1}},
                     "first\nthird\n"},
        WriteOutCase{"AKeptRestThatFailsAgainStillComesFirst",
                     {{2, 0}, {0, EIO}, {3, 0}, {0, EIO}},
                     {{{"cut twice"}, {}, EIO, 0}, {{"lost"}, {}, EIO, 0}, {{"next"}, {}, 0, 1}},
                     "cut twice\nnext\n"},
        WriteOutCase{"ABufferCutPartWayIsFinishedBeforeTheNext",
                     {{10, 0}, {0, ENOSPC}},
                     {{{}, kChunk, ENOSPC, 0}, {{}, "end\n", 0, 0}},
                     kChunk + "end\n"},
        WriteOutCase{"ABufferThatFailsMidLineFinishesThatLineOnly",
                     {{3, 0}, {0, EIO}},
                     {{{}, "abc", 0, 0}, {{}, "def\nlost\n", EIO, 0}, {{}, "next\n", 0, 0}},
                     "abcdef\nnext\n"},
        WriteOutCase{"TheRestOfALostLineIsDroppedWhereverItComes",
                     {{3, 0}, {0, EIO}},
                     {{{}, "abc", 0, 0},
                      {{}, "def\nlost", EIO, 0},
                      {{}, " still lost", 0, 0},
                      {{}, " end\n", 0, 0},
                      {{}, "next\n", 0, 0}},
                     "abcdef\nnext\n"}),
    [](const ::testing::TestParamInfo<WriteOutCase>& param) { return param.param.name; });

// A non-blocking pipe without room: the write waits for the reader, as it
// would on a blocking one, and fails nothing.
TEST(OutputWriterPipeTest, FullNonBlockingPipeWaitsForRoom) {
  int ends[2];
  // Non-blocking at both ends: the filling loop ends when the pipe is full, and the draining loops
  // end when it is empty, instead of hanging the test.
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string page(4096, '.');
  while (::write(ends[1], page.data(), page.size()) > 0) {
  }
  // The loop must have ended for lack of room, or the writer below would have nothing to wait for.
  ASSERT_EQ(errno, EAGAIN);
  // Set by the writing thread and read by this one, hence atomic; zero means the thread has not
  // started yet.
  std::atomic<pid_t> writer{0};
  auto writing = std::async(std::launch::async, [&] {
    writer = static_cast<pid_t>(::syscall(SYS_gettid));
    OutputWriter output;
    const std::string_view line = "Test command received\n";
    return output.Write(ends[1], line.data(), line.size());
  });
  // Draining may begin only once the writer sleeps. Any earlier, the write could find room at once
  // and the test would pass without a wait.
  ASSERT_TRUE(test::Eventually([&] { return writer != 0 && test::ThreadSleeping(writer); }));
  std::string drained;
  // Alternates between emptying the pipe and looking at the future without blocking, so the writer
  // gets room and its end is noticed.
  ASSERT_TRUE(test::Eventually([&] {
    char piece[65536];
    for (ssize_t n; (n = ::read(ends[0], piece, sizeof piece)) > 0;)
      drained.append(piece, static_cast<std::size_t>(n));
    return writing.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(writing.get(), 0) << "the line failed instead of waiting";
  // The writer may finish after the last read but before the future is looked at, which leaves its
  // line in the pipe; this second drain fetches it.
  char piece[64];
  for (ssize_t n; (n = ::read(ends[0], piece, sizeof piece)) > 0;)
    drained.append(piece, static_cast<std::size_t>(n));
  // The line has no dots, so skipping the filler leaves exactly what the writer sent, whole and
  // once.
  EXPECT_EQ(drained.substr(drained.find_first_not_of('.')), "Test command received\n");
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(OutputWriterPipeTest, TellsTheNullDeviceFromOtherSinks) {
  struct Sink {
    const char* path;
    bool null;
  };
  // /dev/zero is also a character device that discards what is written, so the answer has to come
  // from which device it is, not from its kind.
  for (const Sink& sink : {Sink{"/dev/null", true}, Sink{"/dev/zero", false}}) {
    const int fd = ::open(sink.path, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << sink.path;
    EXPECT_EQ(OutputWriter::IsNullDevice(fd), sink.null) << sink.path;
    ::close(fd);
  }
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  EXPECT_FALSE(OutputWriter::IsNullDevice(ends[1]));
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace pellark
