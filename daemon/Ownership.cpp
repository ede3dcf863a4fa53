/*
 * Claims a daemon's PID file and log with exclusive flock locks that last while the objects keep
 * their descriptors open. Claim has to succeed before Write or Remove does anything, since both
 * return at once without a descriptor. PID file errors are raised, while for a log only a lock
 * held elsewhere is; other failures leave it unclaimed.
 */
#include "daemon/Ownership.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/EInOutError.h"

namespace pellark {

namespace {

// The PID written in a PID file, for the message; "" when none can be read.
std::string HolderOf(int descriptor) {
  char text[32] = "";
  const ssize_t n = ::pread(descriptor, text, sizeof text - 1, 0);
  if (n <= 0) return "";
  text[n] = '\0';
  // Keeps the first line only: "4242\n" becomes "4242".
  text[std::strcspn(text, "\n")] = '\0';
  return text;
}

}  // namespace

void PidFile::Claim(const std::string& name) {
  // No O_TRUNC, because the file may still belong to another daemon, whose PID HolderOf reads
  // below.
  OwnedDescriptor file(
      ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!file) throw EInOutError(errno);
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) throw EInOutError(errno);
  if (!S_ISREG(info.st_mode)) throw EInOutError(EINVAL);
  if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) throw EInOutError(errno);
    const std::string holder = HolderOf(file.Get());
    throw EFileInUse("The PID file " + name + " is held by a running daemon" +
                     (holder.empty() ? std::string(".") : " (PID " + holder + ")."));
  }
  // Set only once the lock is held, so after a failed first Claim, Remove cannot unlink the other
  // daemon's file.
  name_ = name;
  file_ = std::move(file);
}

void PidFile::Write() {
  if (!file_) return;
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
  // Emptied first, or "99\n" written over "12345\n" would leave "99\n45\n".
  if (::ftruncate(file_.Get(), 0) != 0 ||
      ::pwrite(file_.Get(), text, static_cast<std::size_t>(length), 0) != length) {
    throw EInOutError(errno);
  }
}

void PidFile::Remove() noexcept {
  if (!file_) return;
  // Only the file this process claimed: not one put in its place since.
  struct stat claimed {};
  struct stat now {};
  if (::fstat(file_.Get(), &claimed) == 0 && ::lstat(name_.c_str(), &now) == 0 &&
      claimed.st_dev == now.st_dev && claimed.st_ino == now.st_ino) {
    ::unlink(name_.c_str());
  }
  // Closed after the unlink: with the lock dropped earlier, a new daemon could claim this file and
  // then lose its name.
  file_.Close();
}

void LogLock::CheckFree(const std::string& name) {
  OwnedDescriptor file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return;  // nothing there yet, or not readable: the open for writing decides
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  // Tested before flock, as a second open of our own log would conflict with our own lock.
  if (file_ && info.st_dev == device_ && info.st_ino == inode_) return;  // ours
  if (::flock(file.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    throw EFileInUse("The log " + name + " is the log of another running daemon.");
  }
}

void LogLock::Hold(const std::string& name) {
  OwnedDescriptor file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return;
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (file_ && info.st_dev == device_ && info.st_ino == inode_) return;
  if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw EFileInUse("The log " + name + " is the log of another running daemon.");
    }
    return;  // no locks on this file system: nothing to claim
  }
  // Replaced only after the new lock is won, so a failure above keeps the former claim.
  file_ = std::move(file);
  device_ = info.st_dev;
  inode_ = info.st_ino;
}

}  // namespace pellark
