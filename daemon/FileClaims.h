// FileClaims: the files one serving daemon holds as its own, the activity
// log and the PID file, each by a claim kept for the daemon's life; a file
// another live daemon holds is refused (EFileInUse), never changed.
// Main thread only.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/Exception.h"
#include "base/OwnedDescriptor.h"

namespace pellark {

// A file another running daemon holds.
class EFileInUse : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EFileInUse"; }
};

// One regular file held by this process.
class FileClaim {
 public:
  enum class Outcome {
    Taken,      // this process's now: locked (or a file system without locks)
    Held,       // a live daemon's: nothing changed
    Contended,  // only locks that do not count (a reader's): taken unlocked
  };

  FileClaim() = default;
  FileClaim(FileClaim&&) noexcept = default;
  FileClaim& operator=(FileClaim&&) noexcept = default;

  // Claims the regular file `info` describes, open for writing on `file`
  // (kept: the lock lives as long as it does), in place of the one claimed
  // before.  When it is Held the claim stays as it was.
  Outcome Take(OwnedDescriptor file, const struct stat& info);
  // Tries again to lock a file taken Contended.
  void Relock() noexcept;
  // Whether `info` describes the claimed file.
  bool Covers(const struct stat& info) const noexcept {
    return file_ && info.st_dev == device_ && info.st_ino == inode_;
  }
  int Descriptor() const noexcept { return file_.Get(); }
  void Release() noexcept { file_.Close(); }

 private:
  OwnedDescriptor file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool locked_ = false;
};

class PidFile;

// The activity log's claim: every open of the log for writing goes through
// it, so the daemon writes only a log that is its own.  A log that is no
// regular file (a FIFO) has nothing to lock: it is held open from the
// claim, or CreateLog's open, until the next heartbeat's own open.
class LogClaim {
 public:
  // At start, before anything binds: claims a log already at `name`, or
  // raises EFileInUse when it is another live daemon's, or `pidFile`, this
  // daemon's own.  Creates nothing.
  void ClaimExisting(const std::string& name, const PidFile& pidFile);
  // The log opened for CreateLog: created when missing, claimed, and only
  // then emptied (permissions and owner kept).  Raises EFileInUse when it is
  // another live daemon's log, EInOutError when it cannot be opened.
  OwnedDescriptor OpenToCreate(const std::string& name);
  // The log opened for a heartbeat, O_RDWR|O_APPEND (a FIFO then for
  // writing alone, so a write with no reader fails).  A log put in the
  // place of this daemon's (which is gone) becomes its own, unless it is
  // another live daemon's: then this daemon's log is gone, EInOutError 2.
  OwnedDescriptor OpenToAppend(const std::string& name);

 private:
  // Makes the claim cover `file`: kept (and locked again) when it is the
  // file claimed, taken when it is another; false when another daemon holds
  // it.
  bool Cover(const OwnedDescriptor& file, const struct stat& info);

  FileClaim claim_;
  OwnedDescriptor stream_;  // a FIFO's, until the heartbeat's open
};

class PidFile {
 public:
  PidFile() = default;
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Makes `name` a fresh file of this process's own (0644) and claims it.
  // The directories on the way are walked as base/TrustedPath.h says; a
  // link in the last component, a directory or another special file there
  // is refused.  A stale file (no live daemon holds it) is replaced, never
  // written.  Raises EFileInUse when a live daemon holds it, EInOutError
  // when it cannot be made.
  void Claim(const std::string& name);
  // Writes this process's PID into the claimed file.
  void Write();
  // Whether `info` describes the claimed file.
  bool Covers(const struct stat& info) const noexcept { return claim_.Covers(info); }
  // Removes the file if it is still the one claimed.  No allocation.
  void Remove() noexcept;

 private:
  bool StillNamed(const FileClaim& claim) const noexcept;

  OwnedDescriptor directory_;
  std::string last_;
  FileClaim claim_;
};

}  // namespace pellark
