#include "base/TextStream.h"

#include "base/Wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/EInOutError.h"
#include "tests/TestSupport.h"

namespace pellark {
namespace {

using test::FileSize;
using test::ReadFile;
using test::RunUnprivileged;

class TextStreamTest : public ::testing::Test {
 protected:
  // The errno carried by the EInOutError that `operation` raises, or 0.
  static int ErrorOf(const std::function<void()>& operation) {
    try {
      operation();
    } catch (const EInOutError& e) {
      return e.ErrorCode();
    }
    return 0;
  }

  test::TempDir dir_;
  std::string file_ = dir_.File("stream.txt");
};

TEST_F(TextStreamTest, WritesOutExactlyWhenTheBufferIsFull) {
  TextStream stream;
  stream.Bind(file_);
  stream.OpenNew();
  stream.WriteText(std::string(127, 'a'));
  EXPECT_EQ(FileSize(file_), 0);
  stream.WriteText("b");
  EXPECT_EQ(FileSize(file_), 128) << "exactly full must write out at once";
  EXPECT_EQ(stream.Buffered(), 0u);
  stream.WriteText(std::string(300, 'c'));  // two more whole buffers, 44 left
  EXPECT_EQ(FileSize(file_), 384);
  stream.Close();
  EXPECT_EQ(FileSize(file_), 428);
  EXPECT_EQ(ReadFile(file_), std::string(127, 'a') + "b" + std::string(300, 'c'));
}

TEST_F(TextStreamTest, NamedFileKeepsLinesUntilClose) {
  TextStream stream;
  stream.Bind(file_);
  stream.OpenNew();
  stream.WriteText("line");
  stream.EndLine();
  EXPECT_EQ(FileSize(file_), 0);
  stream.Close();
  EXPECT_EQ(ReadFile(file_), "line\n");
  EXPECT_FALSE(stream.IsOpen());
  stream.Close();  // no effect on a closed stream
}

TEST_F(TextStreamTest, StandardDescriptorFlushesAtLineEndAndStaysOpen) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK), 0);
  TextStream stream(pipeFds[1]);
  stream.Bind("");
  stream.OpenNew();
  stream.WriteText("abc");
  char got[16];
  EXPECT_EQ(::read(pipeFds[0], got, sizeof got), -1) << "nothing before the line end";
  stream.EndLine();
  ASSERT_EQ(::read(pipeFds[0], got, sizeof got), 4);
  EXPECT_EQ(std::string(got, 4), "abc\n");
  stream.Close();
  EXPECT_NE(::fcntl(pipeFds[1], F_GETFD), -1) << "Close must leave a standard descriptor open";
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// Standard output on the null device (a service unit's) is written as the
// detached daemon's /dev/null console is: lines wait in the buffer until it
// fills.  Any other standard output, another character device included,
// takes each line at its end.
TEST_F(TextStreamTest, NullDeviceAsStandardOutputKeepsLinesInTheBuffer) {
  struct Sink {
    const char* path;
    std::size_t kept;  // bytes buffered after one line
  };
  for (const Sink& sink : {Sink{"/dev/null", 2}, Sink{"/dev/zero", 0}}) {
    const int fd = ::open(sink.path, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << sink.path;
    TextStream stream(fd);
    stream.OpenNew();  // no name: the standard descriptor
    stream.WriteText("x");
    stream.EndLine();
    EXPECT_EQ(stream.Buffered(), sink.kept) << sink.path;
    EXPECT_EQ(stream.WritesOutAtLineEnd(), sink.kept == 0) << sink.path;
    stream.WriteText(std::string(TextStream::kBufferSize - sink.kept, 'y'));
    EXPECT_EQ(stream.Buffered(), 0u) << sink.path << ": a full buffer goes at once";
    stream.Close();
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "a standard descriptor stays open";
    ::close(fd);
  }
}

TEST_F(TextStreamTest, ClosedConsoleStreamOpensItselfOnWrite) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  TextStream console(pipeFds[1], true);
  console.WriteText("x");
  console.EndLine();
  char got[4];
  ASSERT_EQ(::read(pipeFds[0], got, sizeof got), 2);
  TextStream log;
  log.Bind(file_);
  EXPECT_EQ(ErrorOf([&] { log.WriteText("x"); }), 103) << "a file stream never opened";
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST_F(TextStreamTest, NewFileGetsMode0666LessUmaskAndExistingFileKeepsItsMode) {
  const mode_t old = ::umask(027);
  TextStream stream;
  stream.Bind(file_);
  stream.OpenNew();
  stream.Close();
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  test::WriteFile(file_, "old content\n");
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  stream.OpenNew();
  stream.Close();
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(TextStreamTest, AppendLandsAtTheEnd) {
  test::WriteFile(file_, "first\n");
  TextStream stream;
  stream.Bind(file_);
  stream.OpenAppend();
  stream.WriteText("second");
  stream.EndLine();
  stream.Close();
  EXPECT_EQ(ReadFile(file_), "first\nsecond\n");
}

TEST_F(TextStreamTest, FailedWriteOutEmptiesTheBufferAndReleasesTheDescriptor) {
  TextStream stream;
  stream.Bind("/dev/full");
  stream.OpenNew();
  stream.WriteText("short");
  EXPECT_EQ(ErrorOf([&] { stream.WriteText(std::string(200, 'x')); }), ENOSPC);
  EXPECT_EQ(stream.Buffered(), 0u);
  // The rest of the line the failure cut is dropped with it; the next line
  // is written out (and fails) at the close.
  stream.WriteText("y\nnext");
  EXPECT_EQ(ErrorOf([&] { stream.Close(); }), ENOSPC);
  EXPECT_FALSE(stream.IsOpen());
}

// The lines of a standard output that leave together arrive as the same
// lines written one by one would; a short write goes on where it stopped.
TEST_F(TextStreamTest, LinesWrittenTogetherArriveWholeAndInOrder) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  TextStream stream(ends[1]);
  stream.OpenNew();  // no name: the standard descriptor
  std::vector<std::string> texts;
  std::vector<std::string_view> lines;
  std::string expected;
  for (int i = 0; i < 70; ++i)
    texts.push_back(std::string(static_cast<std::size_t>(i % 9), 'a' + i % 26));
  texts.push_back(std::string(100000, 'L'));  // past the pipe's room: written in several calls
  for (const std::string& text : texts) {
    lines.push_back(text);
    expected += text + "\n";
  }
  std::string got;
  std::thread reader([&] {
    char piece[4096];
    for (ssize_t n; (n = ::read(ends[0], piece, sizeof piece)) > 0;)
      got.append(piece, static_cast<std::size_t>(n));
  });
  // Never waiting: with no room it says so, and a begun line's rest goes
  // first in the next call, as the console's writers go on after a wait.
  std::size_t done = 0;
  for (int calls = 0; done < lines.size() && calls < 10000; ++calls) {
    std::size_t out = 0;
    bool cut = false;
    const int error = stream.WriteLinesTogether(lines.data() + done, lines.size() - done, out, cut);
    done += out + (cut ? 1 : 0);
    if (error == EAGAIN) {
      ASSERT_EQ(WaitForRoom(stream.Descriptor()), 0);
      continue;
    }
    ASSERT_EQ(error, 0);
  }
  for (int calls = 0; stream.HoldsCutLine() && calls < 10000; ++calls) {
    std::size_t out = 0;
    bool cut = false;
    if (stream.WriteLinesTogether(nullptr, 0, out, cut) == EAGAIN) {
      ASSERT_EQ(WaitForRoom(stream.Descriptor()), 0);
    }
  }
  EXPECT_EQ(done, lines.size());
  stream.Close();
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(got, expected);
}

// What a stream learns of its sink when it opens.
TEST_F(TextStreamTest, KnowsWhetherItsSinkMayWait) {
  TextStream file;
  file.Bind(file_);
  file.OpenNew();
  EXPECT_FALSE(file.MayWait());
  TextStream null;
  null.Bind("/dev/null");
  null.OpenNew();
  EXPECT_FALSE(null.MayWait());
  EXPECT_TRUE(null.Discards()) << "nothing reads the null device";
  EXPECT_FALSE(file.Discards());

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  TextStream pipe(ends[1]);
  pipe.OpenNew();
  EXPECT_TRUE(pipe.MayWait());
  EXPECT_FALSE(pipe.Discards());
  EXPECT_NE(pipe.Descriptor(), ends[1])
      << "a sink that may wait is written through its own opening";
  pipe.Close();
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(TextStreamTest, OpenFailuresCarryTheErrno) {
  TextStream stream;
  stream.Bind(dir_.File("missing.log"));
  EXPECT_EQ(ErrorOf([&] { stream.OpenAppend(); }), ENOENT);
  EXPECT_FALSE(stream.IsOpen());
  stream.Bind(dir_.Path().string());
  EXPECT_EQ(ErrorOf([&] { stream.OpenNew(); }), EISDIR);
  EXPECT_EQ(EInOutError(ENOENT).Message(), "File not found");
}

TEST_F(TextStreamTest, PermissionFailuresAreError13) {
  // A file the process may write but not read: appending needs both.
  test::WriteFile(file_, "x\n");
  ASSERT_EQ(::chmod(file_.c_str(), 0222), 0);
  // A directory where nothing may be created.
  const std::string locked = dir_.File("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  // The unprivileged child must be able to reach both.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0777), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file_.c_str(), test::kUnprivileged, 0), 0);
  }

  EXPECT_EQ(RunUnprivileged([&] {
              TextStream stream;
              stream.Bind(file_);
              return ErrorOf([&] { stream.OpenAppend(); });
            }),
            EACCES);
  EXPECT_EQ(RunUnprivileged([&] {
              TextStream stream;
              stream.Bind(locked + "/new.log");
              return ErrorOf([&] { stream.OpenNew(); });
            }),
            EACCES);
}

// A symbolic link in the log's place is followed only when it is owned by
// the process's user or by root; a link another user planted, the owner of
// the directory included, fails the open, and its target stays as it was.
TEST_F(TextStreamTest, OnlyTrustedSymbolicLinksAreFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  const std::string target = dir_.File("target");
  test::WriteFile(target, "precious\n");
  auto expectRefused = [&](const std::string& planted) {
    TextStream stream;
    stream.Bind(planted);
    try {
      stream.OpenNew();
      ADD_FAILURE() << "a planted link was followed: " << planted;
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.ErrorCode(), ELOOP);
      EXPECT_EQ(e.Message(), "I/O error 40");
    }
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(test::ReadFile(target), "precious\n");
  };
  const std::string planted = dir_.File("planted.log");
  ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), test::kUnprivileged, test::kUnprivileged), 0);
  expectRefused(planted);

  // The directory's owner is another user all the same.
  test::TempDir shared;
  ASSERT_EQ(::chown(shared.Path().c_str(), test::kUnprivileged, test::kUnprivileged), 0);
  const std::string byOwner = shared.File("pellarkdaemon.log");
  ASSERT_EQ(::symlink(target.c_str(), byOwner.c_str()), 0);
  ASSERT_EQ(::lchown(byOwner.c_str(), test::kUnprivileged, test::kUnprivileged), 0);
  expectRefused(byOwner);

  const std::string own = dir_.File("own.log");
  ASSERT_EQ(::symlink(target.c_str(), own.c_str()), 0);
  TextStream stream;
  stream.Bind(own);
  stream.OpenNew();
  stream.WriteText("mine");
  stream.EndLine();
  stream.Close();
  EXPECT_EQ(test::ReadFile(target), "mine\n") << "the process's own link is followed";

  // Root's link is followed by a daemon of another user too.
  const std::string writable = shared.File("writable");
  test::WriteFile(writable, "");
  ASSERT_EQ(::chown(writable.c_str(), test::kUnprivileged, test::kUnprivileged), 0);
  const std::string byRoot = shared.File("root.log");
  ASSERT_EQ(::symlink(writable.c_str(), byRoot.c_str()), 0);
  EXPECT_EQ(test::RunUnprivileged([&] {
              TextStream other;
              other.Bind(byRoot);
              other.OpenNew();
              other.WriteText("by root's link");
              other.EndLine();
              other.Close();
              return 0;
            }),
            0);
  EXPECT_EQ(test::ReadFile(writable), "by root's link\n");
}

}  // namespace
}  // namespace pellark
