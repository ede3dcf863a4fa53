#include "base/Console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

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
