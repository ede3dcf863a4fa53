// Reading a memory group's limit the way the kernel shows it (v1 and v2,
// nested groups, siblings that hold the parent's memory, containers whose
// mount shows part of the hierarchy), and the cap and budget that
// ConnectionLimits fits under the host's figures.
#include "daemon/HostLimits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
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

constexpr const char* kVersionOneMounts =
    "30 25 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n"
    "31 25 0:28 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "32 25 0:29 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";

TEST(HostLimitsTest, VersionOneTakesTheLowestLimitUpTheTree) {
  GroupTree tree;
  tree.Write("proc/self/cgroup", "5:cpu,cpuacct:/a\n4:memory:/jobs/daemon\n0::/\n");
  tree.Write("proc/self/mountinfo", kVersionOneMounts);
  tree.Write("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
  tree.Write("sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "67108864\n");
  tree.Write("sys/fs/cgroup/memory/jobs/memory.usage_in_bytes", "1048576\n");
  tree.Write("sys/fs/cgroup/memory/jobs/daemon/memory.limit_in_bytes", "9223372036854771712\n");
  tree.Write("sys/fs/cgroup/memory/jobs/daemon/memory.usage_in_bytes", "1048576\n");
  const auto group = ReadGroupMemory(tree.Root());
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->Limit, 64u << 20) << "the parent's limit holds for the child";
  EXPECT_EQ(group->Usage, 1u << 20);
}

TEST(HostLimitsTest, VersionTwoInAContainer) {
  GroupTree tree;
  // The container sees its own part of the hierarchy at /sys/fs/cgroup.
  tree.Write("proc/self/cgroup", "0::/box/app\n");
  tree.Write("proc/self/mountinfo",
             "40 30 0:31 /box /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
  tree.Write("sys/fs/cgroup/memory.max", "134217728\n");
  tree.Write("sys/fs/cgroup/memory.current", "4096\n");
  tree.Write("sys/fs/cgroup/app/memory.max", "max\n");
  tree.Write("sys/fs/cgroup/app/memory.current", "4096\n");
  const auto group = ReadGroupMemory(tree.Root());
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->Limit, 128u << 20);
  EXPECT_EQ(group->Usage, 4096u);
}

// A sibling group holds most of the parent's limit: the room left is the
// parent's limit less the parent's usage, not less the daemon's own.
struct SiblingCase {
  const char* name;
  const char* cgroup;  // the daemon's line(s) of /proc/self/cgroup
  const char* mounts;
  const char* base;  // the daemon's group's directory, below the root
  const char* parent;
  const char* limitFile;
  const char* usageFile;
  const char* noLimit;
  friend void PrintTo(const SiblingCase& c, std::ostream* out) { *out << c.name; }
};

class SiblingGroupTest : public ::testing::TestWithParam<SiblingCase> {};

TEST_P(SiblingGroupTest, TheParentsRoomIsTaken) {
  const SiblingCase& c = GetParam();
  GroupTree tree;
  tree.Write("proc/self/cgroup", c.cgroup);
  tree.Write("proc/self/mountinfo", c.mounts);
  const std::string parent = c.parent;
  const std::string own = c.base;
  tree.Write(parent + "/" + c.limitFile, "67108864\n");  // 64 MiB
  tree.Write(parent + "/" + c.usageFile, "62914560\n");  // 60 MiB, the sibling's mostly
  tree.Write(own + "/" + c.limitFile, std::string(c.noLimit) + "\n");
  tree.Write(own + "/" + c.usageFile, "1048576\n");
  tree.Write(parent + "/sibling/" + c.usageFile, "61865984\n");
  const auto group = ReadGroupMemory(tree.Root());
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->Limit, 64u << 20);
  EXPECT_EQ(group->Usage, 60u << 20) << "the parent's own usage goes with its limit";
  // And so the fit leaves one connection, not 1,011.
  HostLimits host;
  host.Group = group;
  EXPECT_EQ(ConnectionLimits::Compute(0, host, TPellarkSettings::kDefaultPendingInput, true).Cap,
            1u);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SiblingGroupTest,
    ::testing::Values(SiblingCase{"VersionOne", "4:memory:/jobs/daemon\n", kVersionOneMounts,
                                  "sys/fs/cgroup/memory/jobs/daemon", "sys/fs/cgroup/memory/jobs",
                                  "memory.limit_in_bytes", "memory.usage_in_bytes",
                                  "9223372036854771712"},
                      SiblingCase{"VersionTwo", "0::/jobs/daemon\n",
                                  "40 30 0:31 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                                  "sys/fs/cgroup/jobs/daemon", "sys/fs/cgroup/jobs", "memory.max",
                                  "memory.current", "max"},
                      // A group's name may hold ':'; the path is all that follows the
                      // second one.
                      SiblingCase{"VersionTwoColonInThePath", "0::/jobs:a/daemon:b\n",
                                  "40 30 0:31 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                                  "sys/fs/cgroup/jobs:a/daemon:b", "sys/fs/cgroup/jobs:a",
                                  "memory.max", "memory.current", "max"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(HostLimitsTest, NoLimitOrNothingToReadMeansNone) {
  GroupTree unlimited;
  unlimited.Write("proc/self/cgroup", "0::/user.slice\n");
  unlimited.Write("proc/self/mountinfo", "40 30 0:31 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  unlimited.Write("sys/fs/cgroup/user.slice/memory.max", "max\n");
  EXPECT_FALSE(ReadGroupMemory(unlimited.Root()).has_value());
  GroupTree empty;
  EXPECT_FALSE(ReadGroupMemory(empty.Root()).has_value());
}

TEST(HostLimitsTest, CapAndBudgetFitTheGroup) {
  auto fit = [](std::uint64_t limit, std::uint64_t usage, std::size_t budget, bool fitBudget) {
    HostLimits host;
    host.Group = GroupMemory{limit, usage};
    return ConnectionLimits::Compute(0, host, budget, fitBudget);
  };
  constexpr std::size_t kDefault = TPellarkSettings::kDefaultPendingInput;
  // 64 MiB holding 1 MiB: 8 MiB margin, an 8 MiB budget (16 MiB of storage),
  // 39 MiB for connections at 40 KiB each.
  const auto small = fit(64u << 20, 1u << 20, kDefault, true);
  EXPECT_EQ(small.PendingInput, 8u << 20);
  EXPECT_EQ(small.Cap, (39u << 20) / ConnectionLimits::kGroupBytesPerConnection);
  // A budget the operator gave is kept.
  EXPECT_EQ(fit(64u << 20, 1u << 20, 1u << 30, false).PendingInput, 1u << 30);
  // A large group keeps the usual budget.
  EXPECT_EQ(fit(std::uint64_t{8} << 30, 0, kDefault, true).PendingInput, kDefault);
  // A group already full still leaves one connection and a small budget.
  const auto full = fit(16u << 20, 16u << 20, kDefault, true);
  EXPECT_EQ(full.Cap, 1u);
  EXPECT_GT(full.PendingInput, 0u);
}

// The cap is the lowest of what is asked and what each host limit allows.
TEST(HostLimitsTest, CapIsTheLowestOfAllLimits) {
  HostLimits host;
  EXPECT_EQ(ConnectionLimits::Compute(0, host, 0, false).Cap, 0u) << "no limit, no cap";
  EXPECT_EQ(ConnectionLimits::Compute(500, host, 0, false).Cap, 500u);
  host.DescriptorLimit = 1024;
  host.DescriptorsHeld = 8;
  host.OtherDescriptors = 16;
  const std::size_t descriptors = 1024 - 8 - ConnectionLimits::kDescriptorReserve - 16;
  EXPECT_EQ(ConnectionLimits::Compute(0, host, 0, false).Cap, descriptors);
  EXPECT_EQ(ConnectionLimits::Compute(500, host, 0, false).Cap, 500u);
  EXPECT_EQ(ConnectionLimits::Compute(5000, host, 0, false).Cap, descriptors);
  host.AddressSpace = std::uint64_t{4} << 30;
  host.Mapped = std::uint64_t{64} << 20;
  host.StackSize = 256 * 1024;
  const std::uint64_t space =
      (std::uint64_t{4} << 30) - (64u << 20) - (256u << 20) - 2 * (1u << 20);
  host.DescriptorLimit = 0;
  EXPECT_EQ(ConnectionLimits::Compute(0, host, 1u << 20, false).Cap,
            space / (256 * 1024 + 2 * 4096 + 16 * 1024));
}

}  // namespace
}  // namespace pellark
