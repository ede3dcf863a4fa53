#include "daemon/ActivityLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <vector>

#include "base/Console.h"
#include "base/EInOutError.h"
#include "daemon/Timestamp.h"
#include "tests/TestSupport.h"

namespace pellark {
namespace {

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
  std::string ConsoleText() {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Close();
    ConsoleStream().OpenAppend();
    return test::ReadFile(console_);
  }

  test::TempDir dir_;
  std::string console_ = dir_.File("console.txt");
};

TEST_F(ActivityLogTest, CreationLineThenHeartbeats) {
  test::WriteFile(LogName, "left by an earlier run\n");
  const TDateTime before = CurrentTime();
  CreateLog();
  WriteHeartbeat();
  WriteHeartbeat();

  const char d = LocaleSeparators().Date;
  const char t = LocaleSeparators().Time;
  const std::vector<std::string> lines = Lines(test::ReadFile(LogName));
  ASSERT_EQ(lines.size(), 3u);
  const std::string creation = kCreationLiteral + FormatTimestamp(kCreationPattern, before);
  EXPECT_TRUE(lines[0] == creation ||
              lines[0] == kCreationLiteral + FormatTimestamp(kCreationPattern, CurrentTime()))
      << lines[0];
  const std::regex heartbeat(std::string("Pellark Server daemon activated at \\d\\d\\") + d +
                             "\\d\\d\\" + d + "\\d{4} \\d\\d\\" + t + "\\d\\d\\" + t + "\\d\\d");
  EXPECT_TRUE(std::regex_match(lines[1], heartbeat)) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], heartbeat)) << lines[2];
  EXPECT_EQ(test::ReadFile(LogName).find('\r'), std::string::npos);

  const std::vector<std::string> console = Lines(ConsoleText());
  ASSERT_EQ(console.size(), 2u);
  EXPECT_TRUE(std::regex_match(console[0], heartbeat)) << console[0];
}

TEST_F(ActivityLogTest, HeartbeatOnARemovedLogFailsWithoutAConsoleLine) {
  CreateLog();
  ASSERT_EQ(::unlink(LogName.c_str()), 0);
  try {
    WriteHeartbeat();
    FAIL() << "expected EInOutError";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode(), 2);
    EXPECT_EQ(e.Message(), "File not found");
  }
  EXPECT_EQ(ConsoleText(), "");
  EXPECT_FALSE(LogFile.IsOpen()) << "no descriptor held after a failure";
}

TEST_F(ActivityLogTest, LogIsClosedBetweenCycles) {
  CreateLog();
  EXPECT_FALSE(LogFile.IsOpen());
  WriteHeartbeat();
  EXPECT_FALSE(LogFile.IsOpen());
}

}  // namespace
}  // namespace pellark
