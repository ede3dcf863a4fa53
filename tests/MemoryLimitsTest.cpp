// Reading a memory group's limit the way the kernel shows it (v1 and v2,
// nested groups, containers whose mount shows part of the hierarchy), and
// the cap and budget fitted under it.
#include "daemon/MemoryLimits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server/PellarkSettings.h"
#include "tests/TestSupport.h"

namespace pellark {
namespace {

class GroupTree {
 public:
  void Write(const std::string& path, const std::string& text) {
    const std::filesystem::path file = dir_.Path() / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::string Root() const { return dir_.Path().string(); }

 private:
  test::TempDir dir_;
};

TEST(MemoryLimitsTest, VersionOneTakesTheLowestLimitUpTheTree) {
  GroupTree tree;
  tree.Write("proc/self/cgroup", "5:cpu,cpuacct:/a\n4:memory:/jobs/daemon\n0::/\n");
  tree.Write("proc/self/mountinfo",
             "30 25 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n"
             "31 25 0:28 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
             "32 25 0:29 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n");
  tree.Write("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
  tree.Write("sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "67108864\n");
  tree.Write("sys/fs/cgroup/memory/jobs/daemon/memory.limit_in_bytes", "9223372036854771712\n");
  tree.Write("sys/fs/cgroup/memory/jobs/daemon/memory.usage_in_bytes", "1048576\n");
  const auto group = ReadGroupMemory(tree.Root());
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->Limit, 64u << 20) << "the parent's limit holds for the child";
  EXPECT_EQ(group->Usage, 1u << 20);
}

TEST(MemoryLimitsTest, VersionTwoInAContainer) {
  GroupTree tree;
  // The container sees its own part of the hierarchy at /sys/fs/cgroup.
  tree.Write("proc/self/cgroup", "0::/box/app\n");
  tree.Write("proc/self/mountinfo",
             "40 30 0:31 /box /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
  tree.Write("sys/fs/cgroup/memory.max", "134217728\n");
  tree.Write("sys/fs/cgroup/app/memory.max", "max\n");
  tree.Write("sys/fs/cgroup/app/memory.current", "4096\n");
  const auto group = ReadGroupMemory(tree.Root());
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->Limit, 128u << 20);
  EXPECT_EQ(group->Usage, 4096u);
}

TEST(MemoryLimitsTest, NoLimitOrNothingToReadMeansNone) {
  GroupTree unlimited;
  unlimited.Write("proc/self/cgroup", "0::/user.slice\n");
  unlimited.Write("proc/self/mountinfo", "40 30 0:31 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  unlimited.Write("sys/fs/cgroup/user.slice/memory.max", "max\n");
  EXPECT_FALSE(ReadGroupMemory(unlimited.Root()).has_value());
  GroupTree empty;
  EXPECT_FALSE(ReadGroupMemory(empty.Root()).has_value());
}

TEST(MemoryLimitsTest, CapAndBudgetFitTheGroup) {
  // 64 MiB holding 1 MiB: 8 MiB margin, an 8 MiB budget (16 MiB of storage),
  // 39 MiB for connections at 40 KiB each.
  const MemoryFit small = FitToGroup(GroupMemory{64u << 20, 1u << 20});
  EXPECT_EQ(small.PendingInput, 8u << 20);
  EXPECT_EQ(small.Connections, (39u << 20) / kGroupBytesPerConnection);
  // A large group keeps the usual budget.
  const MemoryFit large = FitToGroup(GroupMemory{std::uint64_t{8} << 30, 0});
  EXPECT_EQ(large.PendingInput, TPellarkSettings::kDefaultPendingInput);
  // A group already full still leaves one connection and a small budget.
  const MemoryFit full = FitToGroup(GroupMemory{16u << 20, 16u << 20});
  EXPECT_EQ(full.Connections, 1u);
  EXPECT_GT(full.PendingInput, 0u);
}

}  // namespace
}  // namespace pellark
