#include "net/LineBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/InputBudget.h"

namespace pellark {
namespace {

// Appends `bytes` as one receive; false when the budget refuses them.
bool Append(LineBuffer& buffer, const std::string& bytes) {
  if (bytes.empty()) return true;
  std::memcpy(buffer.Reserve(bytes.size()), bytes.data(), bytes.size());
  return buffer.Commit(bytes.size());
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

// The budget counts the input held, not the storage behind it.
TEST(LineBufferTest, BudgetChargesPendingInputAndGetsAllBack) {
  InputBudget budget(4096);
  LineBuffer buffer(&budget);
  LineBuffer other(&budget);
  ASSERT_TRUE(Append(buffer, "short\n"));
  EXPECT_EQ(budget.Used(), 0u) << "the inline room costs the budget nothing";
  ASSERT_TRUE(Append(buffer, std::string(1000, 'a')));
  EXPECT_EQ(budget.Used(), 1006u - 128u) << "the bytes held past the first 128, not the room";
  EXPECT_FALSE(Append(other, std::string(3500, 'o'))) << "more than what is left";
  other.Clear();
  EXPECT_EQ(budget.Used(), 1006u - 128u) << "refused input takes nothing";
  ASSERT_TRUE(Append(buffer, "\n"));
  std::string line;
  ASSERT_TRUE(buffer.TakeLine(line));
  EXPECT_EQ(line, "short");
  ASSERT_TRUE(buffer.TakeLine(line));
  EXPECT_EQ(budget.Used(), 0u) << "drained: all given back";

  // A line of 90% of the budget passes in pieces, however its storage grows.
  std::string piece(368, 'p');
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Append(buffer, piece)) << "piece " << i;
  EXPECT_EQ(budget.Used(), 3680u - 128u);
  // Lines taken give their bytes back at the next receive.
  ASSERT_TRUE(Append(buffer, "\nrest"));
  ASSERT_TRUE(buffer.TakeLine(line));
  EXPECT_EQ(line.size(), 3680u);
  ASSERT_TRUE(Append(buffer, "!"));
  EXPECT_EQ(budget.Used(), 0u) << "\"rest!\" fits the first 128 bytes";
  ASSERT_TRUE(Append(buffer, std::string(200, 'r')));
  EXPECT_EQ(budget.Used(), 205u - 128u) << "what is held past the first 128";

  // Many buffers at their share all keep their input.
  buffer.Clear();
  std::vector<std::unique_ptr<LineBuffer>> many;
  for (int i = 0; i < 16; ++i) {
    many.push_back(std::make_unique<LineBuffer>(&budget));
    EXPECT_TRUE(Append(*many.back(), std::string(250, 'm'))) << "buffer " << i;
  }
  EXPECT_EQ(budget.Used(), 16u * (250u - 128u));
  many.clear();
  EXPECT_EQ(budget.Used(), 0u) << "destroyed: all given back";
}

// The first 128 bytes of each connection are free: two clients holding 576
// bytes each fit a budget of 1 KiB (2 x 448 charged).
TEST(LineBufferTest, TheFirst128BytesOfEachBufferAreFree) {
  InputBudget budget(1024);
  LineBuffer first(&budget);
  LineBuffer second(&budget);
  ASSERT_TRUE(Append(first, std::string(576, 'a')));
  EXPECT_TRUE(Append(second, std::string(576, 'b')));
  EXPECT_EQ(budget.Used(), 2u * (576u - 128u));
  EXPECT_FALSE(Append(second, std::string(129, 'c'))) << "past the budget";
}

}  // namespace
}  // namespace pellark
