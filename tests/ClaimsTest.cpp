// Whole-program tests of the files a daemon holds as its own: the log and
// the PID file, against other users in the same directories, readers that
// lock, and a second daemon that starts at the same moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "tests/DaemonHarness.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

constexpr const char* kCreation = "Pellark DaemonLog created at ";
constexpr const char* kHeartbeat = "Pellark Server daemon activated at ";

using ClaimsTest = WholeProgramTest;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::string Report(const std::string& className, const std::string& message) {
  return "Exception " + className + " in module <unknown> at ########.\n" + message + "\n";
}

struct stat StatOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) info.st_nlink = 0;
  return info;
}

// A process of the test's own that runs `body` as the unprivileged user and
// then waits until the test lets it go (or 30 s pass).  Start() returns once
// `body` has returned; what it returned (0: done) is in Ready().
class Helper {
 public:
  template <typename Body>
  explicit Helper(Body body) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      ::alarm(30);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 ||
          ::setuid(kUnprivileged) != 0) {
        ::_exit(1);
      }
      const char result = static_cast<char>(body());
      if (::write(ready[1], &result, 1) != 1) ::_exit(1);
      char byte;
      [[maybe_unused]] const ssize_t n = ::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char result = 1;
    if (::read(ready[0], &result, 1) == 1) ready_ = result;
    ::close(ready[0]);
  }
  ~Helper() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  int Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int ready_ = -1;
};

// The locks a process that may only read a file can take on it.
enum class ReaderLock { SharedFlock, ExclusiveFlock, ReadLock, OfdReadLock };

int TakeLock(int fd, ReaderLock kind) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  switch (kind) {
    case ReaderLock::SharedFlock:
      return ::flock(fd, LOCK_SH | LOCK_NB);
    case ReaderLock::ExclusiveFlock:
      return ::flock(fd, LOCK_EX | LOCK_NB);
    case ReaderLock::ReadLock:
      return ::fcntl(fd, F_SETLK, &lock);
    case ReaderLock::OfdReadLock:
      return ::fcntl(fd, F_OFD_SETLK, &lock);
  }
  return -1;
}

struct ReaderCase {
  const char* name;
  bool pidFile;  // the reader locks the PID file (else the log)
  ReaderLock lock;
};
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

class ReaderLockTest : public ClaimsTest, public ::testing::WithParamInterface<ReaderCase> {};

// A user who may only read the log or a stale PID file locks it as a reader
// can: the daemon starts all the same, and the log is begun anew.
TEST_P(ReaderLockTest, NeverStopsAStart) {
  const ReaderCase& c = GetParam();
  if (!HostRoot()) GTEST_SKIP() << "needs the machine's root to run a reader as another user";
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  const std::string log = dir_.File("pellarkdaemon.log");
  const std::string pidFile = dir_.File("pellarkd.pid");
  WriteFile(log, "an earlier run's\n");
  WriteFile(pidFile, "999999\n");
  const std::string locked = c.pidFile ? pidFile : log;
  Helper reader([&] {
    const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && TakeLock(fd, c.lock) == 0 ? 0 : 1;
  });
  ASSERT_EQ(reader.Ready(), 0) << "the reader could not lock " << locked;

  LaunchOptions launch;
  launch.args = {"--pid-file", pidFile};
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.ParentStatus().Succeeded()) << daemon.Stderr();
  const auto lines = daemon.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(StartsWith(lines[0], kCreation)) << lines[0];
  EXPECT_EQ(ReadFile(pidFile), std::to_string(daemon.Pid()) + "\n");
  ExpectSigtermEndsWithStatus0(daemon);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderLockTest,
    ::testing::Values(ReaderCase{"LogSharedFlock", false, ReaderLock::SharedFlock},
                      ReaderCase{"LogExclusiveFlock", false, ReaderLock::ExclusiveFlock},
                      ReaderCase{"LogReadLock", false, ReaderLock::ReadLock},
                      ReaderCase{"LogOfdReadLock", false, ReaderLock::OfdReadLock},
                      ReaderCase{"PidFileSharedFlock", true, ReaderLock::SharedFlock},
                      ReaderCase{"PidFileExclusiveFlock", true, ReaderLock::ExclusiveFlock},
                      ReaderCase{"PidFileReadLock", true, ReaderLock::ReadLock},
                      ReaderCase{"PidFileOfdReadLock", true, ReaderLock::OfdReadLock}),
    [](const auto& test) { return std::string(test.param.name); });

// Makes the daemon wait at the first `kind` ("lock", "truncate", "check",
// "append") on a file whose name ends in `suffix` after `skip` of them,
// until Go().
class PausePoint {
 public:
  PausePoint(const TempDir& dir, LaunchOptions& launch, const char* kind, const char* suffix,
             int skip = 0)
      : dir_(dir.File("pause")) {
    std::filesystem::create_directory(dir_);
    launch.preload = PELLARK_PAUSEAT;
    launch.env.push_back(std::string("PELLARK_PAUSE_AT=") + kind);
    launch.env.push_back(std::string("PELLARK_PAUSE_SUFFIX=") + suffix);
    launch.env.push_back("PELLARK_PAUSE_SKIP=" + std::to_string(skip));
    launch.env.push_back("PELLARK_PAUSE_DIR=" + dir_);
  }
  ~PausePoint() { Go(); }
  bool Reached() const {
    return Eventually([&] { return std::filesystem::exists(dir_ + "/paused"); }, 5s);
  }
  void Go() const { WriteFile(dir_ + "/go", ""); }

 private:
  std::string dir_;
};

// A cat reading `fifo` to a socket: it ends at the first end of the stream.
class CatReader {
 public:
  explicit CatReader(const std::string& fifo) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    output_ = Fd(ends[0]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ends[1], 1);
      ::execlp("cat", "cat", fifo.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
  }
  ~CatReader() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CatReader(const CatReader&) = delete;
  CatReader& operator=(const CatReader&) = delete;

  // Whether cat waits in its open of the FIFO for a writer (a reader now).
  bool WaitsForAWriter() const { return Waits("wait_for_partner", "257 "); }  // openat
  // Whether cat waits for more to read, or has ended.
  bool WaitsToReadOrEnded() const {
    return Waits("pipe_read", "0 ") || StatState(Proc() + "/stat") == 'Z';  // read
  }
  const Fd& Output() const { return output_; }

 private:
  std::string Proc() const { return "/proc/" + std::to_string(pid_); }
  bool Waits(const char* where, const char* call) const {
    return ReadFile(Proc() + "/wchan") == where ||
           ReadFile(Proc() + "/syscall").rfind(call, 0) == 0;
  }

  Fd output_;
  pid_t pid_ = -1;
};

// A FIFO given as --log and read by cat, which ends at the first end of the
// stream it sees: cat gets the first cycle's lines, and another cat those of
// the cycle after a SIGHUP, held back before its heartbeat's open until cat
// has read the creation line.  So no open of the log left the FIFO without
// a writer before the heartbeat's.
TEST_F(ClaimsTest, FifoLogReadByCatGetsTheWholeCycle) {
  const std::string fifo = dir_.File("collector");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.args.insert(launch.args.end(), {"--log", fifo});
  launch.logName = fifo;
  PausePoint pause(dir_, launch, "append", "collector", 1);
  std::unique_ptr<DaemonProcess> daemon;
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first cycle" : "the cycle after a SIGHUP");
    const CatReader cat(fifo);
    ASSERT_TRUE(Eventually([&] { return cat.WaitsForAWriter(); }));
    std::string read;
    if (first) {
      daemon = std::make_unique<DaemonProcess>(dir_, launch);
    } else {
      daemon->Signal(SIGHUP);
      ASSERT_TRUE(pause.Reached()) << "never came to the heartbeat";
      read = ReadBytes(cat.Output().Get(), std::strlen(kCreation) + 11);  // the date, LF
      EXPECT_TRUE(Eventually([&] { return cat.WaitsToReadOrEnded(); }));
      pause.Go();
    }
    const ReadResult rest = ReadUntilEnd(cat.Output().Get(), 5s);
    read += rest.bytes;
    EXPECT_TRUE(rest.eof) << "cat ends once the cycle's lines are written";
    EXPECT_TRUE(StartsWith(read, kCreation)) << read;
    EXPECT_NE(read.find("\nPellark Server daemon activated at "), std::string::npos) << read;
    ASSERT_TRUE(daemon->Running()) << daemon->Stderr();
  }
  ExpectSigtermEndsWithStatus0(*daemon);
}

// A second daemon starting at the same moment as the first: whichever claims
// the log first serves, and the other is refused before it empties the log.
// On the first one's port too, it is refused for the log: the claim comes
// before anything is bound.
struct SecondDaemonCase {
  const char* name;
  std::uint16_t port;
};
void PrintTo(const SecondDaemonCase& c, std::ostream* os) {
  *os << c.name;
}

class SecondDaemonTest : public ClaimsTest,
                         public ::testing::WithParamInterface<SecondDaemonCase> {};

TEST_P(SecondDaemonTest, StartingAtTheSameMomentNeverEmptiesTheLiveLog) {
  const SecondDaemonCase& c = GetParam();
  WriteFile(dir_.File("pellarkdaemon.log"), "an earlier run's\n");
  LaunchOptions first = LaunchOptions::Foreground();
  PausePoint pause(dir_, first, "truncate", "pellarkdaemon.log");
  DaemonProcess daemon(dir_, first);
  ASSERT_TRUE(pause.Reached()) << "never came to empty the log";
  ASSERT_GE(daemon.ConnectWhenListening().Get(), 0) << "listens before its first cycle";

  TempDir other;
  LaunchOptions second;
  second.workDir = dir_.Path().string();
  second.args = {"-p", std::to_string(c.port)};
  DaemonProcess refused(other, second);
  EXPECT_EQ(refused.ParentStatus().code, 1);
  EXPECT_EQ(
      MaskPlace(refused.Stderr()),
      Report("EFileInUse", "The log pellarkdaemon.log is the log of another running daemon.") +
          "daemon: the log " + dir_.File("pellarkdaemon.log") + ": claiming it\n");
  if (c.port != 9300) {
    EXPECT_LT(Connect(c.port).Get(), 0) << "the second one never listened";
  }

  pause.Go();
  ASSERT_TRUE(daemon.WaitForLogLines(2, 5s));
  const auto lines = daemon.LogLines();
  EXPECT_TRUE(StartsWith(lines[0], kCreation)) << lines[0];
  EXPECT_TRUE(daemon.Running());
  ExpectSigtermEndsWithStatus0(daemon);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondDaemonTest,
                         ::testing::Values(SecondDaemonCase{"OnAnotherPort", 9301},
                                           SecondDaemonCase{"OnTheSamePort", 9300}),
                         [](const auto& test) { return std::string(test.param.name); });

// The log renamed (rotated) and a new file made in its place just as the
// daemon claims it: the daemon looks again once it holds the claim, and takes
// the file the name holds now.  The moved file is neither emptied nor written.
TEST_F(ClaimsTest, LogRenamedAndReplacedAtItsClaimIsLeftAsItIs) {
  const std::string log = dir_.File("pellarkdaemon.log");
  const std::string moved = dir_.File("pellarkdaemon.log.1");
  LaunchOptions launch = LaunchOptions::Foreground();
  PausePoint pause(dir_, launch, "lock", "pellarkdaemon.log");
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(pause.Reached()) << "never came to claim the log";
  ASSERT_EQ(::rename(log.c_str(), moved.c_str()), 0) << std::strerror(errno);
  WriteFile(moved, "rotated\n");  // the moved file is the one the daemon opened
  WriteFile(log, "");
  pause.Go();

  // The first cycle ends with its heartbeat line.
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find(kHeartbeat) != std::string::npos; }))
      << daemon.Stderr();
  EXPECT_EQ(ReadFile(moved), "rotated\n") << "the moved file was emptied or written";
  const auto lines = daemon.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(StartsWith(lines[0], kCreation)) << lines[0];
  EXPECT_TRUE(daemon.Running());
  ExpectSigtermEndsWithStatus0(daemon);
}

// The log removed, and a second daemon started with the same name: the first
// one's log is gone, so it ends as it does for a removed log, and never
// writes into the second one's.
TEST_F(ClaimsTest, LogReplacedByAnotherDaemonsLogEndsTheFirst) {
  DaemonProcess first(dir_);
  ASSERT_TRUE(first.ParentStatus().Succeeded());
  ASSERT_EQ(::unlink(first.LogPath().c_str()), 0);
  TempDir other;
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.workDir = dir_.Path().string();
  launch.args = {"--foreground", "-p", "9301"};
  DaemonProcess second(other, launch);
  ASSERT_TRUE(second.WaitForLogLines(2, 5s)) << second.Stderr();

  const auto ended = first.WaitExit(15s);
  ASSERT_TRUE(ended.has_value()) << "still running, writing into the second one's log";
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 1);
  EXPECT_EQ(MaskPlace(first.Stderr()), Report("EInOutError", "File not found."));
  EXPECT_TRUE(second.Running());
  ExpectSigtermEndsWithStatus0(second);
}

// A plain file put in the place of a removed log is taken as the log (as a
// log emptied in place is), and claimed: a second daemon is refused.
TEST_F(ClaimsTest, FilePutInTheLogsPlaceBecomesTheLogAndIsClaimed) {
  DaemonProcess first(dir_);
  ASSERT_TRUE(first.ParentStatus().Succeeded());
  ASSERT_EQ(::unlink(first.LogPath().c_str()), 0);
  WriteFile(first.LogPath(), "");
  ASSERT_TRUE(first.WaitForLogLines(1, 12s)) << "the next heartbeat goes to the new file";
  TempDir other;
  LaunchOptions launch;
  launch.workDir = dir_.Path().string();
  launch.args = {"-p", "9301"};
  DaemonProcess refused(other, launch);
  EXPECT_EQ(refused.ParentStatus().code, 1) << refused.Stderr();
  EXPECT_EQ(first.LogLines().size(), 1u) << "left as it was";
  EXPECT_TRUE(first.Running());
  ExpectSigtermEndsWithStatus0(first);
}

// What was at the PID file's name before the daemon came is never written:
// the daemon makes a fresh file of its own there, and removes only that.
struct StaleCase {
  const char* name;
  bool hardLink;  // the name is a hard link to a file of root's (else a stale
                  // file naming a live process that is no daemon)
};
void PrintTo(const StaleCase& c, std::ostream* os) {
  *os << c.name;
}

class StalePidFileTest : public ClaimsTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StalePidFileTest, IsReplacedNeverWritten) {
  const StaleCase& c = GetParam();
  const std::string pidFile = dir_.File("pellarkd.pid");
  const std::string other = dir_.File(c.hardLink ? "victim" : "stale-witness");
  const std::string before = c.hardLink ? "root's own\n" : std::to_string(::getpid()) + "\n";
  WriteFile(other, before);
  ASSERT_EQ(::chmod(other.c_str(), c.hardLink ? 0600 : 0644), 0);
  ASSERT_EQ(::link(other.c_str(), pidFile.c_str()), 0);

  LaunchOptions launch;
  launch.args = {"--pid-file", pidFile};
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.ParentStatus().Succeeded()) << daemon.Stderr();
  EXPECT_EQ(ReadFile(pidFile), std::to_string(daemon.Pid()) + "\n");
  EXPECT_EQ(ReadFile(other), before) << "the file found there was written";
  const struct stat made = StatOf(pidFile);
  EXPECT_EQ(made.st_nlink, 1u) << "a fresh file";
  EXPECT_EQ(made.st_uid, ::geteuid());
  EXPECT_EQ(made.st_mode & 07777, 0644u);
  ExpectSigtermEndsWithStatus0(daemon);
  EXPECT_FALSE(std::filesystem::exists(pidFile)) << "its own file is removed at the end";
  EXPECT_EQ(ReadFile(other), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, StalePidFileTest,
                         ::testing::Values(StaleCase{"HardLinkToAnotherFile", true},
                                           StaleCase{"NamesALiveProcessThatIsNoDaemon", false}),
                         [](const auto& test) { return std::string(test.param.name); });

// A daemon held just before it locks the PID file, while a second one starts
// with the same PID file and serves.  The first looks again once it holds
// its lock, finds the second one's file at the name, and is refused: only
// one daemon serves on a PID file.
struct PidFileRaceCase {
  const char* name;
  // A stale file is there at the start: the first has opened it, and it is
  // removed before the second starts.  Else the first has just made a fresh
  // file, which the second finds unlocked, takes for stale and replaces.
  bool stale;
};
void PrintTo(const PidFileRaceCase& c, std::ostream* os) {
  *os << c.name;
}

class PidFileRaceTest : public ClaimsTest, public ::testing::WithParamInterface<PidFileRaceCase> {};

TEST_P(PidFileRaceTest, OnlyOneDaemonServes) {
  const PidFileRaceCase& c = GetParam();
  const std::string pidFile = dir_.File("pellarkd.pid");
  if (c.stale) WriteFile(pidFile, "999999\n");
  LaunchOptions held = LaunchOptions::Foreground();
  held.args = {"--foreground", "--pid-file", pidFile, "--log", dir_.File("held.log"), "-p", "9301"};
  PausePoint pause(dir_, held, "lock", "pellarkd.pid");
  TempDir heldFiles;
  DaemonProcess first(heldFiles, held);
  ASSERT_TRUE(pause.Reached()) << "never came to lock the PID file";
  if (c.stale) {
    ASSERT_EQ(::unlink(pidFile.c_str()), 0);
  } else {
    ASSERT_TRUE(std::filesystem::exists(pidFile)) << "made before it is locked";
  }

  TempDir secondFiles;
  LaunchOptions other = LaunchOptions::Foreground();
  other.workDir = dir_.Path().string();
  other.args = {"--foreground", "--pid-file", pidFile};
  DaemonProcess second(secondFiles, other);
  const std::string secondPid = std::to_string(second.Pid()) + "\n";
  ASSERT_TRUE(Eventually([&] { return ReadFile(pidFile) == secondPid; })) << second.Stderr();

  pause.Go();
  const auto ended = first.WaitExit(5s);
  ASSERT_TRUE(ended.has_value()) << "both serve";
  EXPECT_EQ(ended->code, 1);
  EXPECT_EQ(MaskPlace(first.Stderr()),
            Report("EFileInUse", "The PID file " + pidFile + " is held by a running daemon (PID " +
                                     std::to_string(second.Pid()) + ").") +
                "daemon: the PID file " + pidFile + " (--pid-file): creating and locking it\n");
  EXPECT_EQ(ReadFile(pidFile), secondPid);
  ExpectSigtermEndsWithStatus0(second);
}

INSTANTIATE_TEST_SUITE_P(Cases, PidFileRaceTest,
                         ::testing::Values(PidFileRaceCase{"StaleFileReplacedBeforeTheLock", true},
                                           PidFileRaceCase{"FreshFileTakenOverBeforeTheLock",
                                                           false}),
                         [](const auto& test) { return std::string(test.param.name); });

// A directory on the PID file's path that another user owns and has made a
// link (into a directory only root may write): never followed.
TEST_F(ClaimsTest, PidFileBehindAnotherUsersLinkIsRefused) {
  if (!HostRoot()) GTEST_SKIP() << "needs the machine's root to give a link to another user";
  const std::string shared = dir_.File("shared");
  const std::string rootOnly = dir_.File("root-only");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
  ASSERT_EQ(::chown(shared.c_str(), kUnprivileged, kUnprivileged), 0);
  ASSERT_EQ(::symlink(rootOnly.c_str(), (shared + "/run").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/run").c_str(), kUnprivileged, kUnprivileged), 0);

  LaunchOptions launch;
  launch.args = {"--pid-file", shared + "/run/pellarkd.pid"};
  DaemonProcess daemon(dir_, launch);
  EXPECT_EQ(daemon.ParentStatus().code, 1);
  EXPECT_EQ(MaskPlace(daemon.Stderr()),
            Report("EInOutError", "I/O error 40.") + "daemon: the PID file " + shared +
                "/run/pellarkd.pid (--pid-file): creating and locking it: Too many levels of "
                "symbolic links\n");
  EXPECT_TRUE(std::filesystem::is_empty(rootOnly)) << "root wrote where only root may";
}

// The administrator's link in the log's place, in a directory another user
// may write, swapped for that user's own link to a file of root's
// (RENAME_EXCHANGE) right after the daemon has checked its owner: the open
// still follows the link that was checked, never the planted one.
TEST_F(ClaimsTest, LinkSwappedAfterItsCheckNeverLeadsTheLogElsewhere) {
  if (!HostRoot()) GTEST_SKIP() << "needs the machine's root to give a link to another user";
  const std::string secret = dir_.File("secret");
  WriteFile(secret, "root's own\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string shared = dir_.File("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chown(shared.c_str(), kUnprivileged, kUnprivileged), 0);
  WriteFile(shared + "/real.log", "");
  const std::string log = shared + "/pellarkdaemon.log";
  const std::string planted = shared + "/planted";
  ASSERT_EQ(::symlink("real.log", log.c_str()), 0);  // root's: followed
  ASSERT_EQ(::symlink(secret.c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), kUnprivileged, kUnprivileged), 0);

  LaunchOptions launch = LaunchOptions::Foreground();
  launch.workDir = shared;
  PausePoint pause(dir_, launch, "check", "pellarkdaemon.log");
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(pause.Reached()) << "never checked the link";
  ASSERT_EQ(::renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, planted.c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
  pause.Go();
  // Serving (the first cycle's lines in the real log), or refused at a later
  // open that met the planted link.
  ASSERT_TRUE(Eventually([&] { return !daemon.Running() || FileSize(shared + "/real.log") > 0; }));
  EXPECT_EQ(ReadFile(secret), "root's own\n") << "the log went into root's file";
  if (daemon.Running()) {
    ExpectSigtermEndsWithStatus0(daemon);
  } else {
    // Refused at whichever open met the link: the line after the report
    // names the log and the cause.
    const std::string report = MaskPlace(daemon.Stderr());
    const std::string expected = Report("EInOutError", "I/O error 40.");
    EXPECT_EQ(report.substr(0, expected.size()), expected);
    EXPECT_EQ(report.rfind("daemon: the log " + log + ": ", expected.size()), expected.size())
        << report;
    EXPECT_TRUE(report.ends_with(": Too many levels of symbolic links\n")) << report;
  }
}

// A second daemon whose PID file is the first one's log, or whose log is
// the first one's PID file, is refused with what it found there, and
// changes neither.
struct CrossedCase {
  const char* name;
  bool pidFileOnTheLog;  // else: the log on the PID file
  friend void PrintTo(const CrossedCase& c, std::ostream* out) { *out << c.name; }
};

class CrossedFilesTest : public ClaimsTest, public ::testing::WithParamInterface<CrossedCase> {};

TEST_P(CrossedFilesTest, AreRefusedForWhatTheyAre) {
  const CrossedCase& c = GetParam();
  const std::string log = dir_.File("pellarkdaemon.log");
  const std::string pidFile = dir_.File("pellarkd.pid");
  LaunchOptions launch;
  launch.args = {"--pid-file", pidFile};
  DaemonProcess first(dir_, launch);
  ASSERT_TRUE(first.ParentStatus().Succeeded()) << first.Stderr();
  const std::string logBefore = ReadFile(log);
  const std::string pidBefore = ReadFile(pidFile);

  TempDir other;
  LaunchOptions second;
  second.args = {"-p", "9301", c.pidFileOnTheLog ? "--pid-file" : "--log",
                 c.pidFileOnTheLog ? log : pidFile};
  if (c.pidFileOnTheLog) second.args.insert(second.args.end(), {"--log", other.File("own.log")});
  DaemonProcess refused(other, second);
  EXPECT_EQ(refused.ParentStatus().code, 1);
  EXPECT_EQ(
      MaskPlace(refused.Stderr()),
      c.pidFileOnTheLog
          ? Report("EFileInUse", "The PID file " + log + " is the log of another running daemon.") +
                "daemon: the PID file " + log + " (--pid-file): creating and locking it\n"
          : Report("EFileInUse", "The log " + pidFile +
                                     " is the PID file of another running daemon (PID " +
                                     std::to_string(first.Pid()) + ").") +
                "daemon: the log " + pidFile + ": claiming it\n");
  EXPECT_EQ(ReadFile(log), logBefore);
  EXPECT_EQ(ReadFile(pidFile), pidBefore);
  ExpectSigtermEndsWithStatus0(first);
}

INSTANTIATE_TEST_SUITE_P(Cases, CrossedFilesTest,
                         ::testing::Values(CrossedCase{"PidFileOnALiveLog", true},
                                           CrossedCase{"LogOnALivePidFile", false}),
                         [](const auto& test) { return std::string(test.param.name); });

// The log and the PID file named as one file (by one name, or two) are
// refused for what they are, and nothing is left behind.
TEST_F(ClaimsTest, LogOnItsOwnPidFileIsRefused) {
  for (const char* logName : {"daemon.pid", "./daemon.pid"}) {
    SCOPED_TRACE(logName);
    LaunchOptions launch;
    launch.args = {"--pid-file", "daemon.pid", "--log", logName};
    DaemonProcess daemon(dir_, launch);
    EXPECT_EQ(daemon.ParentStatus().code, 1);
    EXPECT_EQ(MaskPlace(daemon.Stderr()),
              Report("EFileInUse",
                     std::string("The log ") + logName + " is this daemon's own PID file.") +
                  "daemon: the log " + dir_.File("daemon.pid") + ": claiming it\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.File("daemon.pid")));
  }
}

}  // namespace
}  // namespace pellark::test
