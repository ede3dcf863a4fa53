#include "daemon/FileClaims.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/EInOutError.h"
#include "base/TrustedPath.h"
#include "daemon/ActivityLog.h"

namespace pellark {

// A claim is an open-file-description write lock on the whole file, taken
// through a descriptor open for writing and kept for the daemon's life (it
// goes with the process, however it ends).  Only such a lock, on a file of
// this user or root, stops another daemon: a reader's lock (flock, or a
// read lock) never can, nor can a lock on another user's file.  A claim is
// taken before the file is changed, and counts only while the name still
// names the locked file.

namespace {

// Rounds of open, claim and look again before a claim gives up: each one
// that fails has seen the name change hands in between, so a few suffice.
constexpr int kClaimRounds = 8;

// A lock on the whole file, owned by the open file description: taken and
// kept through one descriptor (a duplicate shares it), untouched by the
// other descriptors of the file this process opens and closes.
struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

bool OwnedByUsOrRoot(const struct stat& info) noexcept {
  return info.st_uid == ::geteuid() || info.st_uid == 0;
}

// Whether the name (walked as the opens walk it) names the file `info` says.
bool NamesFile(const std::string& name, const struct stat& info) {
  const OwnedDescriptor now(OpenTrusted(name, O_PATH));
  struct stat seen {};
  return now && ::fstat(now.Get(), &seen) == 0 && seen.st_dev == info.st_dev &&
         seen.st_ino == info.st_ino;
}

// A second descriptor of the same open file, which keeps its lock.
OwnedDescriptor Duplicate(const OwnedDescriptor& file) {
  OwnedDescriptor copy(::fcntl(file.Get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) throw EInOutError(errno);
  return copy;
}

// What a file another live daemon holds begins with: its PID (a PID
// file), the creation line (a log), or something else.
struct HeldContent {
  enum class Kind { Pid, Log, Other } What = Kind::Other;
  std::string Pid;
};

HeldContent ReadHeldContent(int descriptor) {
  char text[64] = "";
  const ssize_t n = ::pread(descriptor, text, sizeof text - 1, 0);
  HeldContent found;
  if (n <= 0) return found;
  text[n] = '\0';
  const std::string_view first(text, std::strcspn(text, "\n"));
  if (first.rfind(kCreationLiteral, 0) == 0) {
    found.What = HeldContent::Kind::Log;
  } else if (!first.empty() && first.size() < 20 &&
             first.find_first_not_of("0123456789") == std::string_view::npos) {
    found.What = HeldContent::Kind::Pid;
    found.Pid = first;
  }
  return found;
}

// The log's descriptors are open for writing only: what another daemon's
// file holds is read through an open of its own, if it is still that file.
std::string InUseByAnother(const std::string& name, const struct stat& info) {
  const OwnedDescriptor reading(OpenTrusted(name, O_RDONLY | O_NONBLOCK));
  struct stat seen {};
  const bool same = reading && ::fstat(reading.Get(), &seen) == 0 && seen.st_dev == info.st_dev &&
                    seen.st_ino == info.st_ino;
  const HeldContent held = same ? ReadHeldContent(reading.Get()) : HeldContent{};
  if (held.What == HeldContent::Kind::Pid) {
    return "The log " + name + " is the PID file of another running daemon (PID " + held.Pid + ").";
  }
  return "The log " + name + " is the log of another running daemon.";
}

std::string PidFileInUse(const std::string& name, const HeldContent& held) {
  switch (held.What) {
    case HeldContent::Kind::Pid:
      return "The PID file " + name + " is held by a running daemon (PID " + held.Pid + ").";
    case HeldContent::Kind::Log:
      return "The PID file " + name + " is the log of another running daemon.";
    case HeldContent::Kind::Other:
      break;
  }
  return "The PID file " + name + " is held by a running daemon.";
}

// The log opened through the trusted walk, and what it is; raises
// EInOutError when either fails.
OwnedDescriptor OpenLogFile(const std::string& name, int flags, struct stat& info,
                            mode_t mode = 0) {
  OwnedDescriptor file(OpenTrusted(name, flags, mode));
  if (!file || ::fstat(file.Get(), &info) != 0) throw EInOutError(errno);
  return file;
}

// The FIFO `info` describes, opened by `name` for writing alone; none when
// the name names another file now.
OwnedDescriptor WritingOnly(const std::string& name, const struct stat& info) {
  OwnedDescriptor file(OpenTrusted(name, O_WRONLY | O_NONBLOCK));
  struct stat seen {};
  if (!file || ::fstat(file.Get(), &seen) != 0) throw EInOutError(errno);
  if (seen.st_dev != info.st_dev || seen.st_ino != info.st_ino) return OwnedDescriptor();
  return file;
}

}  // namespace

FileClaim::Outcome FileClaim::Take(OwnedDescriptor file, const struct stat& info) {
  struct flock lock = WholeFile(F_WRLCK);
  bool locked = true;  // also on a file system without locks: nothing to claim
  if (::fcntl(file.Get(), F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES)) {
    // Who is in the way?  A write lock needs a descriptor open for writing,
    // so a mere reader never holds one.
    struct flock probe = WholeFile(F_RDLCK);
    if (::fcntl(file.Get(), F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK &&
        OwnedByUsOrRoot(info)) {
      return Outcome::Held;
    }
    locked = false;
  }
  file_ = std::move(file);
  device_ = info.st_dev;
  inode_ = info.st_ino;
  locked_ = locked;
  return locked ? Outcome::Taken : Outcome::Contended;
}

void FileClaim::Relock() noexcept {
  if (!file_ || locked_) return;
  struct flock lock = WholeFile(F_WRLCK);
  locked_ = ::fcntl(file_.Get(), F_OFD_SETLK, &lock) == 0;
}

// A FIFO's reader sees the end of the stream once no writer holds it, and
// a reader such as cat then ends: so every open of it is made while the
// one before is still held, and a cycle's lines reach the reader in one
// stream.  Between the heartbeat's close and the next cycle nothing is held,
// so a reader gone for good never fills the FIFO up.
void LogClaim::ClaimExisting(const std::string& name, const PidFile& pidFile) {
  // Not there, or not writable: the open of CreateLog decides.
  OwnedDescriptor file(OpenTrusted(name, O_WRONLY | O_NONBLOCK));
  struct stat info {};
  if (!file || ::fstat(file.Get(), &info) != 0) return;
  if (!S_ISREG(info.st_mode)) {
    stream_ = std::move(file);
    return;
  }
  if (claim_.Covers(info)) return;
  if (pidFile.Covers(info)) throw EFileInUse("The log " + name + " is this daemon's own PID file.");
  if (claim_.Take(std::move(file), info) == FileClaim::Outcome::Held) {
    throw EFileInUse(InUseByAnother(name, info));
  }
}

OwnedDescriptor LogClaim::OpenToCreate(const std::string& name) {
  for (int round = 0; round < kClaimRounds; ++round) {
    struct stat info {};
    OwnedDescriptor file = OpenLogFile(name, O_WRONLY | O_CREAT | O_NONBLOCK, info, 0666);
    // A FIFO or a device has nothing to claim or to empty.
    if (!S_ISREG(info.st_mode)) {
      stream_ = Duplicate(file);
      return file;
    }
    if (!Cover(file, info)) throw EFileInUse(InUseByAnother(name, info));
    // Emptied only once it is claimed, and still the log.
    if (!NamesFile(name, info)) continue;
    if (::ftruncate(file.Get(), 0) != 0) throw EInOutError(errno);
    return file;
  }
  throw EInOutError(EAGAIN);
}

OwnedDescriptor LogClaim::OpenToAppend(const std::string& name) {
  for (int round = 0; round < kClaimRounds; ++round) {
    struct stat info {};
    OwnedDescriptor file = OpenLogFile(name, O_RDWR | O_APPEND | O_NONBLOCK, info);
    // Open for reading too, the daemon would be a FIFO's reader of its own:
    // with nobody else reading, its lines would wait there and be lost at
    // the close, without a word.  So it writes through a descriptor for
    // writing alone, opened while this one is held (the open can neither
    // wait nor fail for want of a reader, and a reader never sees the
    // stream end in between); with no reader the heartbeat's write fails
    // (EPIPE), as a standard output's does.
    if (S_ISFIFO(info.st_mode)) {
      file = WritingOnly(name, info);
      if (!file) continue;  // another file in its place meanwhile
    }
    stream_.Close();
    // Another file in the name's place (this daemon's log was removed or
    // moved away) becomes the log, unless it is another daemon's.
    if (S_ISREG(info.st_mode) && !Cover(file, info)) throw EInOutError(ENOENT);
    return file;
  }
  throw EInOutError(EAGAIN);
}

bool LogClaim::Cover(const OwnedDescriptor& file, const struct stat& info) {
  if (claim_.Covers(info)) {
    claim_.Relock();
    return true;
  }
  return claim_.Take(Duplicate(file), info) != FileClaim::Outcome::Held;
}

void PidFile::Claim(const std::string& name) {
  directory_ = OpenParentTrusted(name, last_);
  if (!directory_) throw EInOutError(errno);
  const int directory = directory_.Get();
  FileClaim stale;  // a stale file being replaced: held until ours is claimed
  for (int round = 0; round < kClaimRounds; ++round) {
    OwnedDescriptor fresh(::openat(directory, last_.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                   0644));
    struct stat info {};
    if (fresh) {
      if (::fstat(fresh.Get(), &info) != 0) throw EInOutError(errno);
      FileClaim mine;
      if (mine.Take(std::move(fresh), info) != FileClaim::Outcome::Held && StillNamed(mine)) {
        claim_ = std::move(mine);
        return;
      }
      continue;  // taken over as stale by another daemon starting now
    }
    if (errno != EEXIST) throw EInOutError(errno);
    // Something is there: a live daemon's file, or a stale one.  A link is
    // refused (ELOOP), as is a directory (EISDIR) or any other special file.
    OwnedDescriptor existing(
        ::openat(directory, last_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!existing) {
      if (errno == ENOENT) continue;
      throw EInOutError(errno);
    }
    if (::fstat(existing.Get(), &info) != 0) throw EInOutError(errno);
    if (!S_ISREG(info.st_mode)) throw EInOutError(EINVAL);
    const HeldContent held = ReadHeldContent(existing.Get());
    FileClaim found;
    if (found.Take(std::move(existing), info) == FileClaim::Outcome::Held) {
      throw EFileInUse(PidFileInUse(name, held));
    }
    // Stale: its name goes, the file itself is never written.
    if (!StillNamed(found)) continue;
    if (::unlinkat(directory, last_.c_str(), 0) != 0 && errno != ENOENT) {
      throw EInOutError(errno);
    }
    stale = std::move(found);
  }
  throw EInOutError(EAGAIN);
}

bool PidFile::StillNamed(const FileClaim& claim) const noexcept {
  struct stat now {};
  return ::fstatat(directory_.Get(), last_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         claim.Covers(now);
}

void PidFile::Write() {
  if (claim_.Descriptor() < 0) return;
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
  if (::pwrite(claim_.Descriptor(), text, static_cast<std::size_t>(length), 0) != length) {
    throw EInOutError(errno);
  }
}

void PidFile::Remove() noexcept {
  if (claim_.Descriptor() < 0) return;
  // Only the file this process made: not one put in its place since.
  if (StillNamed(claim_)) ::unlinkat(directory_.Get(), last_.c_str(), 0);
  claim_.Release();
}

}  // namespace pellark
