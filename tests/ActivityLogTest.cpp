/*
 * Checks the activity log against real files in a temporary directory, with the shared console
 * stream bound to a file there so that both outputs can be compared. Each test first calls
 * CreateLog with the fixture's claim, and the heartbeats that follow must be given the same claim.
 * LogName and the console stream are process-wide, so the fixture sets them before each test and
 * resets them afterwards.
 */
#include "daemon/ActivityLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <sstream>
#include <vector>

#include "base/Console.h"
#include "base/EInOutError.h"
#include "daemon/Timestamp.h"
#include "tests/TestSupport.h"

namespace pellark {
namespace {

// Whether `line` has the shape of `shape`, where '#' stands for any digit.
bool HasShape(const std::string& line, const std::string& shape) {
  if (line.size() != shape.size()) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // The cast matters because isdigit is undefined for a negative char, which a byte above 127
    // can be.
    if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                        : line[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogName = dir_.File("pellarkdaemon.log");
    MutexLock lock(ConsoleLock);
    ConsoleStream().Bind(console_);
    ConsoleStream().OpenNew();
  }
  void TearDown() override {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Close();
    ConsoleStream().Bind("");
    LogName.clear();
  }
  // Closes the stream before reading the file, then reopens it for append, so the text already
  // there survives and TearDown finds an open stream.
  std::string ConsoleText() {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Close();
    ConsoleStream().OpenAppend();
    return test::ReadFile(console_);
  }

  // Must stay declared before console_, whose initializer calls dir_.File().
  test::TempDir dir_;
  std::string console_ = dir_.File("console.txt");
  LogClaim claim_;
};

TEST_F(ActivityLogTest, CreationLineThenHeartbeats) {
  test::WriteFile(LogName, "left by an earlier run\n");
  const TDateTime before = CurrentTime();
  CreateLog(claim_);
  WriteHeartbeat(claim_);
  WriteHeartbeat(claim_);

  const char d = LocaleSeparators().Date;
  const char t = LocaleSeparators().Time;
  const std::vector<std::string> lines = Lines(test::ReadFile(LogName));
  ASSERT_EQ(lines.size(), 3u);
  const std::string creation = kCreationLiteral + FormatTimestamp(kCreationPattern, before);
  // The clock may tick between `before` and the write, so a stamp equal to the time now is
  // accepted too.
  EXPECT_TRUE(lines[0] == creation ||
              lines[0] == kCreationLiteral + FormatTimestamp(kCreationPattern, CurrentTime()))
      << lines[0];
  // With '/' and ':' as separators the stamp's shape is "##/##/#### ##:##:##".
  const std::string heartbeat =
      std::string(kHeartbeatLiteral) + "##" + d + "##" + d + "#### ##" + t + "##" + t + "##";
  EXPECT_TRUE(HasShape(lines[1], heartbeat)) << lines[1];
  EXPECT_TRUE(HasShape(lines[2], heartbeat)) << lines[2];
  EXPECT_EQ(test::ReadFile(LogName).find('\r'), std::string::npos);

  const std::vector<std::string> console = Lines(ConsoleText());
  // Two lines, not three: the creation line goes to the log alone.
  ASSERT_EQ(console.size(), 2u);
  EXPECT_TRUE(HasShape(console[0], heartbeat)) << console[0];
}

TEST_F(ActivityLogTest, HeartbeatOnARemovedLogFailsWithoutAConsoleLine) {
  CreateLog(claim_);
  ASSERT_EQ(::unlink(LogName.c_str()), 0);
  try {
    WriteHeartbeat(claim_);
    FAIL() << "expected EInOutError";
  } catch (const EInOutError& e) {
    // 2 is ENOENT: a heartbeat must not recreate a missing log.
    EXPECT_EQ(e.ErrorCode(), 2);
    EXPECT_EQ(e.Message(), "File not found");
  }
  EXPECT_EQ(ConsoleText(), "");
  EXPECT_FALSE(LogFile.IsOpen()) << "no descriptor held after a failure";
}

TEST_F(ActivityLogTest, LogIsClosedBetweenCycles) {
  CreateLog(claim_);
  EXPECT_FALSE(LogFile.IsOpen());
  WriteHeartbeat(claim_);
  EXPECT_FALSE(LogFile.IsOpen());
}

}  // namespace
}  // namespace pellark
