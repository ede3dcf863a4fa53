// The files one daemon holds as its own while it serves: the PID file
// (--pid-file) and the activity log.  Both are claimed with an advisory
// lock (flock) on the file itself, held by the serving process: a second
// daemon pointed at the same PID file, or whose log is the live log of
// another daemon, ends with a clear error and touches neither file.  The
// lock goes with the process, however it ends.
#pragma once

#include <sys/types.h>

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

class PidFile {
 public:
  PidFile() = default;
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Opens `name` (created 0644; a symbolic link or anything but a regular
  // file is refused) and locks it.  Raises EFileInUse when a live daemon
  // holds it, EInOutError when it cannot be opened.
  void Claim(const std::string& name);
  // Writes this process's PID into the claimed file.
  void Write();
  // Removes the file if it is still the one claimed.  No allocation.
  void Remove() noexcept;

 private:
  std::string name_;
  OwnedDescriptor file_;
};

class LogLock {
 public:
  LogLock() = default;
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;

  // Before the log is made anew: raises EFileInUse when the file at `name`
  // is the live log of another daemon.  Nothing there, or a file that is not
  // regular (a FIFO, /dev/null), needs no claim.
  void CheckFree(const std::string& name);
  // After the log is made: holds the lock on the file now at `name`.
  void Hold(const std::string& name);

 private:
  OwnedDescriptor file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace pellark
