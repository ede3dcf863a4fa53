// UnixSocketFile: the file of a Unix stream socket the server listens on,
// made and removed without following links.
//
// The directory that holds the path is walked once (base/TrustedPath: no
// link of another user is followed) and held; the socket is probed and
// removed relative to that directory (through /proc/self/fd).  It is bound
// by its path, so that its name is the path (getsockname, ss -lx), and
// then reached through the held directory: a bind that a directory changed
// on the way led elsewhere is refused.  A path too long for a socket
// address is bound through the directory itself.  What is at the path already
// decides: nothing, or a socket that refuses connections (a daemon that
// ended without removing it), is replaced; anything else (a file, a
// directory, a link, a socket something listens on) is refused and left as
// it is.  The file gets its mode at the bind itself (the socket's own mode,
// set before the bind with the process's umask cleared for that one call),
// never by a chmod of the name afterwards.
//
// Thread rule: one thread at a time (the server component holds it under
// its bindings' lock).  The bind clears the process's umask for the length
// of one call: it runs at activation, before the daemon starts any thread
// that makes files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/OwnedDescriptor.h"

namespace pellark {

class UnixSocketFile {
 public:
  UnixSocketFile() = default;
  UnixSocketFile(UnixSocketFile&&) noexcept = default;
  UnixSocketFile& operator=(UnixSocketFile&&) noexcept = default;
  UnixSocketFile(const UnixSocketFile&) = delete;
  UnixSocketFile& operator=(const UnixSocketFile&) = delete;
  // Removes the file (Remove).
  ~UnixSocketFile() { Remove(); }

  // A socket (close-on-exec) listening at `path` with file mode `mode` and
  // `backlog`; this object then stands for its file.  Raises
  // EIdSocketPathTaken naming the path (what is there, or why it cannot be
  // bound), EIdInvalidSocket.
  OwnedDescriptor Listen(const std::string& path, mode_t mode, int backlog);

  // Removes the file if the name still holds the socket bound here (the
  // same device and inode: one put there by someone else since stays), and
  // lets go of the directory.  Once; never fails.
  void Remove() noexcept;

  const std::string& Path() const noexcept { return path_; }

 private:
  // The name in the held directory as a path the socket calls take.
  std::string InDirectory() const;
  // Whether the name holds the file bound here.
  bool StillOurs() const noexcept;
  // Removes a stale socket at the name (one where a connect through
  // `inDirectory` is refused); raises EIdSocketPathTaken for anything else
  // there, a socket that cannot be probed among them.
  void ClearStale(const std::string& inDirectory) const;

  std::string path_;
  OwnedDescriptor dir_;  // O_PATH, the directory that holds the name
  std::string name_;     // the last component of path_
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool bound_ = false;
};

}  // namespace pellark
