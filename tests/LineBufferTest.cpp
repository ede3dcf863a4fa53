#include "net/LineBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/InputBudget.h"

namespace pellark {
namespace {

void Append(LineBuffer& buffer, const std::string& bytes) {
  if (bytes.empty()) return;
  std::memcpy(buffer.Reserve(bytes.size()), bytes.data(), bytes.size());
  buffer.Commit(bytes.size());
}

// Takes every complete line; HasLine must agree with TakeLine each time.
std::vector<std::string> Drain(LineBuffer& buffer) {
  std::vector<std::string> lines;
  for (std::string line;;) {
    const bool has = buffer.HasLine();
    EXPECT_EQ(has, buffer.HasLine()) << "asking twice changes nothing";
    if (!buffer.TakeLine(line)) {
      EXPECT_FALSE(has);
      break;
    }
    EXPECT_TRUE(has);
    lines.push_back(line);
  }
  return lines;
}

TEST(LineBufferTest, EverySplitOfTheInputGivesTheSameLines) {
  const std::string input = "ab\r\n\r\nc\rd\n\n\r\r\nx";
  const std::vector<std::string> expected = {"ab", "", "c\rd", "", "\r"};
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    LineBuffer buffer;
    Append(buffer, input.substr(0, cut));
    std::vector<std::string> lines = Drain(buffer);
    Append(buffer, input.substr(cut));
    for (std::string& line : Drain(buffer)) lines.push_back(line);
    EXPECT_EQ(lines, expected) << "cut at " << cut;
    EXPECT_EQ(buffer.Pending(), 1u) << "the unterminated x stays pending";
    EXPECT_FALSE(buffer.Allocated()) << "short input needs no memory of its own";
  }
}

TEST(LineBufferTest, UnreadBytesSurviveCompactionAndGrowth) {
  LineBuffer buffer;
  // Many small appends with lines taken in between force both moves to the
  // front and growth.
  std::string expectedTail;
  for (int i = 0; i < 2000; ++i) {
    Append(buffer, "line" + std::to_string(i) + "\npart");
    std::string line;
    ASSERT_TRUE(buffer.TakeLine(line));
    ASSERT_EQ(line, i == 0 ? "line0" : "part" + std::string("line") + std::to_string(i));
    ASSERT_FALSE(buffer.TakeLine(line));
  }
  EXPECT_EQ(buffer.Pending(), 4u);
  Append(buffer, std::string(100000, 'y') + "\n");
  std::string line;
  ASSERT_TRUE(buffer.TakeLine(line));
  EXPECT_EQ(line, "part" + std::string(100000, 'y'));
  EXPECT_EQ(buffer.Pending(), 0u);
  EXPECT_FALSE(buffer.Allocated()) << "a drained buffer holds no heap memory";
}

TEST(LineBufferTest, BudgetCoversGrowthRefusesTooMuchAndGetsAllBack) {
  InputBudget budget(4096);
  LineBuffer buffer(&budget);
  LineBuffer other(&budget);
  Append(buffer, "short\n");
  EXPECT_EQ(budget.Used(), 0u) << "the inline room costs the budget nothing";
  Append(buffer, std::string(1000, 'a'));
  const std::size_t used = budget.Used();
  EXPECT_GE(used, 1000u);
  EXPECT_EQ(other.Reserve(4096), nullptr) << "more than what is left";
  EXPECT_EQ(other.Pending(), 0u);
  EXPECT_EQ(budget.Used(), used) << "a refused growth takes nothing";
  Append(buffer, "\n");
  std::string line;
  ASSERT_TRUE(buffer.TakeLine(line));
  EXPECT_EQ(line, "short");
  ASSERT_TRUE(buffer.TakeLine(line));
  EXPECT_EQ(line, std::string(1000, 'a'));
  EXPECT_EQ(budget.Used(), 0u) << "drained: all given back";
  // Large storage is mapped directly and given back the same way.
  InputBudget large(std::size_t{8} << 20);
  {
    LineBuffer big(&large);
    ASSERT_NE(big.Reserve(std::size_t{2} << 20), nullptr);
    EXPECT_GE(large.Used(), std::size_t{2} << 20);
  }
  EXPECT_EQ(large.Used(), 0u) << "destroyed: all given back";
}

}  // namespace
}  // namespace pellark
