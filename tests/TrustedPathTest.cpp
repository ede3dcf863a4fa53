#include "base/TrustedPath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/EInOutError.h"
#include "base/TextStream.h"

#include "tests/TestSupport.h"

namespace pellark {
namespace {

class TrustedPathTest : public ::testing::Test {
 protected:
  // What an open for appending of `name` reaches: the content of the file it
  // writes into, or "errno N".
  static std::string Reaches(const std::string& name) {
    const OwnedDescriptor fd(OpenTrusted(name, O_RDONLY));
    // The failed open reports its reason through errno, so it is read before any other system call
    // can overwrite it.
    if (!fd) return "errno " + std::to_string(errno);
    char text[64];
    // One read of up to 64 bytes is enough for the short contents used here; an empty file or a
    // failed read gives an empty string.
    const ssize_t n = ::read(fd.Get(), text, sizeof text);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // The target is stored as given, so a relative one resolves from the directory that holds the
  // link, not from the working directory. An owner of 0 leaves the link with its creator. lchown
  // changes the link itself and leaves its target alone. A failed assertion here returns from this
  // helper only; the calling test goes on.
  void Link(const std::string& target, const std::string& name, uid_t owner = 0) {
    ASSERT_EQ(::symlink(target.c_str(), dir_.File(name).c_str()), 0);
    if (owner != 0) {
      ASSERT_EQ(::lchown(dir_.File(name).c_str(), owner, owner), 0);
    }
  }

  test::TempDir dir_;
};

TEST_F(TrustedPathTest, WalksLikeOpenThroughTheProcesssOwnLinks) {
  ASSERT_EQ(::mkdir(dir_.File("d").c_str(), 0755), 0);
  test::WriteFile(dir_.File("d/file"), "content");
  Link("d", "relative");
  Link(dir_.File("d"), "absolute");
  // Two links in a row: "chain" leads to "relative/file", where "relative" leads to "d", ending at
  // "d/file".
  Link("relative/file", "chain");
  // Resolved from inside "d", the ".." climbs to the temporary directory before going down to
  // "d/file" again.
  Link("../d/file", "d/up");
  EXPECT_EQ(Reaches(dir_.File("d/file")), "content");
  EXPECT_EQ(Reaches(dir_.File("relative/file")), "content");
  EXPECT_EQ(Reaches(dir_.File("absolute/file")), "content");
  EXPECT_EQ(Reaches(dir_.File("chain")), "content");
  EXPECT_EQ(Reaches(dir_.File("d/up")), "content");
  EXPECT_EQ(Reaches(dir_.File("d//./file")), "content");
  EXPECT_EQ(Reaches(dir_.File("missing/file")), "errno " + std::to_string(ENOENT));
  EXPECT_EQ(Reaches(dir_.File("d/file/more")), "errno " + std::to_string(ENOTDIR));
  EXPECT_EQ(Reaches(""), "errno " + std::to_string(ENOENT));
  Link("loop", "loop");
  EXPECT_EQ(Reaches(dir_.File("loop")), "errno " + std::to_string(ELOOP));
  // Called directly because the helper passes no O_NOFOLLOW; the same name opened fine above
  // without the flag.
  EXPECT_EQ(OpenTrusted(dir_.File("chain"), O_RDONLY | O_NOFOLLOW), -1);
  EXPECT_EQ(errno, ELOOP) << "O_NOFOLLOW: the last link is not followed";
}

// Another user's link, in the last component or on the way, is refused.
TEST_F(TrustedPathTest, AnotherUsersLinkIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  ASSERT_EQ(::mkdir(dir_.File("d").c_str(), 0755), 0);
  test::WriteFile(dir_.File("d/file"), "content");
  Link("d", "theirs", test::kUnprivileged);
  Link("d/file", "their-file", test::kUnprivileged);
  // This link belongs to root, but its target passes through another user's link, so ownership has
  // to be checked at every hop and not just on the name given.
  Link("theirs/file", "roots-to-theirs");
  const std::string refused = "errno " + std::to_string(ELOOP);
  EXPECT_EQ(Reaches(dir_.File("theirs/file")), refused);
  EXPECT_EQ(Reaches(dir_.File("their-file")), refused);
  EXPECT_EQ(Reaches(dir_.File("roots-to-theirs")), refused);
  std::string last;
  // The parent is refused although the pid file does not exist: only the directory part is walked,
  // and the final name is handed back in `last`.
  EXPECT_FALSE(OpenParentTrusted(dir_.File("theirs/pellarkd.pid"), last));
  EXPECT_EQ(errno, ELOOP);
  const OwnedDescriptor parent = OpenParentTrusted(dir_.File("d/pellarkd.pid"), last);
  EXPECT_TRUE(parent);
  EXPECT_EQ(last, "pellarkd.pid");
}

// /proc's links, which the kernel alone can follow (a pipe's reads
// "pipe:[N]"), lead to what they stand for: in the last component (through
// /dev/fd as well) and on the way; another user's process's are refused.
TEST_F(TrustedPathTest, LinksOfProcLeadToWhatTheyStandFor) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const OwnedDescriptor reader(ends[0]);
  const OwnedDescriptor writer(ends[1]);
  for (const std::string& name : {"/proc/self/fd/" + std::to_string(writer.Get()),
                                  "/dev/fd/" + std::to_string(writer.Get())}) {
    const OwnedDescriptor fd(OpenTrusted(name, O_WRONLY | O_NONBLOCK));
    ASSERT_TRUE(fd) << name << ": errno " << errno;
    ASSERT_EQ(::write(fd.Get(), "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(reader.Get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x') << name;
  }
  ASSERT_EQ(::mkdir(dir_.File("d").c_str(), 0755), 0);
  test::WriteFile(dir_.File("d/file"), "content");
  const OwnedDescriptor d(::open(dir_.File("d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(Reaches("/proc/self/fd/" + std::to_string(d.Get()) + "/file"), "content");

  if (::geteuid() != 0) return;
  // A process of another user's, which shows its descriptors' links as its
  // own (dumpable), holds the pipe's write end.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t theirs = ::fork();
  if (theirs == 0) {
    ::close(ready[0]);
    ::alarm(10);
    if (::setgid(test::kUnprivileged) != 0 || ::setuid(test::kUnprivileged) != 0 ||
        ::prctl(PR_SET_DUMPABLE, 1) != 0 || ::write(ready[1], "r", 1) != 1) {
      ::_exit(1);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const std::string their =
      "/proc/" + std::to_string(theirs) + "/fd/" + std::to_string(writer.Get());
  struct stat link {};
  EXPECT_EQ(::lstat(their.c_str(), &link), 0);
  EXPECT_EQ(link.st_uid, test::kUnprivileged);
  EXPECT_EQ(OpenTrusted(their, O_WRONLY | O_NONBLOCK), -1);
  EXPECT_EQ(errno, ELOOP);
  ::kill(theirs, SIGKILL);
  ::waitpid(theirs, nullptr, 0);
}

// The log's appends, again and again, while another process swaps the
// trusted link in the log's place for another user's link to a file of
// root's (RENAME_EXCHANGE): an append lands in the trusted link's file or
// fails (ELOOP), never in root's file.
TEST_F(TrustedPathTest, SwappedLinksNeverLeadAnAppendElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  test::WriteFile(dir_.File("secret"), "root's own\n");
  test::WriteFile(dir_.File("real.log"), "");
  Link("real.log", "pellarkdaemon.log");
  Link(dir_.File("secret"), "planted", test::kUnprivileged);
  const std::string log = dir_.File("pellarkdaemon.log");
  const std::string planted = dir_.File("planted");

  // The child leaves through _exit, so it does not run the fixture's destructor and delete the
  // directory the parent is still using. Its loop is bounded by count and by three seconds, so it
  // ends by itself.
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int i = 0; i < 2000000 && std::chrono::steady_clock::now() < deadline; ++i) {
      // The exchange is atomic, so the log's name exists at every moment and an open has no gap in
      // which to fail with ENOENT. That is why the parent accepts ELOOP alone.
      if (::renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, planted.c_str(), RENAME_EXCHANGE) != 0) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  int appended = 0, refused = 0, status = 0;
  // waitpid with WNOHANG returns 0 while the child still runs, so the appends stop once the
  // swapping has ended. A new stream each round makes the path be walked afresh.
  for (int i = 0; i < 200000 && ::waitpid(swapper, &status, WNOHANG) == 0; ++i) {
    TextStream stream;
    stream.Bind(log);
    try {
      stream.OpenAppend();
      stream.WriteText("line");
      stream.EndLine();
      stream.Close();
      ++appended;
    } catch (const EInOutError& e) {
      ASSERT_EQ(e.ErrorCode(), ELOOP);
      ++refused;
    }
    if (test::ReadFile(dir_.File("secret")) != "root's own\n") break;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, &status, 0);
  EXPECT_EQ(test::ReadFile(dir_.File("secret")), "root's own\n")
      << "an append went into root's file, after " << appended << " appends and " << refused
      << " refusals";
  // Both outcomes must have occurred; with no append or no refusal, the unchanged secret would
  // prove nothing about the race.
  EXPECT_GT(appended, 0);
  EXPECT_GT(refused, 0) << "the swaps never showed";
}

}  // namespace
}  // namespace pellark
