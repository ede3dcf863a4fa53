// Which standard error is the journal: the stream JOURNAL_STREAM names by
// its device and inode, both.  Every socket lives on one device, so a
// journal stream handed to some other socket (or a socket given as standard
// error beside a variable inherited from elsewhere) differs in its inode.
#include "daemon/Journal.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/TestSupport.h"

namespace pellark {
namespace {

// "DEVICE:INODE" of `descriptor`, with `inodeDelta` added to the inode and
// `deviceDelta` to the device.
std::string StreamOf(int descriptor, long inodeDelta = 0, long deviceDelta = 0) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return "";
  return std::to_string(static_cast<long long>(info.st_dev) + deviceDelta) + ":" +
         std::to_string(static_cast<long long>(info.st_ino) + inodeDelta);
}

TEST(JournalStreamTest, MatchesTheDeviceAndTheInodeOfStandardError) {
  int journal[2], other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, journal), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  const int savedError = ::dup(2);
  ASSERT_GE(savedError, 0);
  ASSERT_EQ(::dup2(journal[1], 2), 2);
  struct Case {
    std::string stream;
    bool journal;
    const char* what;
  };
  const Case cases[] = {
      {StreamOf(2), true, "standard error's own"},
      {StreamOf(other[1]), false, "another socket (the same device, another inode)"},
      {StreamOf(2, 1), false, "the next inode"},
      {StreamOf(2, 0, 1), false, "another device"},
      {std::to_string(0) + StreamOf(2).substr(StreamOf(2).find(':')), false, "device 0"},
      {StreamOf(2) + "x", false, "not a number"},
      {StreamOf(2).substr(0, StreamOf(2).find(':')), false, "no inode"},
      {"", false, "empty"},
  };
  for (const Case& c : cases) {
    ::setenv("JOURNAL_STREAM", c.stream.c_str(), 1);
    EXPECT_EQ(StandardErrorIsJournal(), c.journal) << c.what << ": " << c.stream;
  }
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(StandardErrorIsJournal()) << "no variable";
  ::dup2(savedError, 2);
  ::close(savedError);
  for (const int fd : {journal[0], journal[1], other[0], other[1]}) ::close(fd);
}

}  // namespace
}  // namespace pellark
