#include "net/UnixSocketFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/TrustedPath.h"
#include "net/IdExceptions.h"

namespace pellark {

namespace {

// The C library's text for `error`, as a reason in a start report.
std::string Reason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// What is at a name, for the report that refuses it.
std::string WhatIsThere(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return "a regular file is there";
  if (S_ISLNK(info.st_mode)) return "a symbolic link is there";
  if (S_ISDIR(info.st_mode)) return "a directory is there";
  if (S_ISFIFO(info.st_mode)) return "a named pipe is there";
  if (S_ISSOCK(info.st_mode)) return "a socket is there";
  return "a device file is there";
}

bool Address(const std::string& path, sockaddr_un& address, socklen_t& length) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

enum class Probed { Listening, Refused, Unreachable };

// Whether something listens on the socket at `path`; `error` holds why it
// could not be told (Unreachable).
Probed ProbeSocket(const std::string& path, int& error) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!Address(path, address, length)) {
    error = ENAMETOOLONG;
    return Probed::Unreachable;
  }
  // Non-blocking: a listener whose queue is full answers EAGAIN at once.
  OwnedDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) throw EIdInvalidSocket();
  if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
      errno == EAGAIN || errno == EINPROGRESS) {
    return Probed::Listening;
  }
  error = errno;
  return errno == ECONNREFUSED ? Probed::Refused : Probed::Unreachable;
}

// Whether a connection through `inDirectory` reaches `listening`: the
// probe's own connection (this process's, SO_PEERCRED) comes out of its
// queue.  A client's that came first is closed.
bool ReachedThrough(int listening, const std::string& inDirectory) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!Address(inDirectory, address, length)) return false;
  OwnedDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe || ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return false;
  }
  for (int i = 0; i < 64; ++i) {
    pollfd queued{listening, POLLIN, 0};
    if (::poll(&queued, 1, 0) != 1) return false;  // the queue is empty: it went elsewhere
    const OwnedDescriptor accepted(
        ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!accepted) return false;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(accepted.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
        peer.pid == ::getpid()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string UnixSocketFile::InDirectory() const {
  return "/proc/self/fd/" + std::to_string(dir_.Get()) + "/" + name_;
}

bool UnixSocketFile::StillOurs() const noexcept {
  struct stat info {};
  return ::fstatat(dir_.Get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISSOCK(info.st_mode) && info.st_dev == device_ && info.st_ino == inode_;
}

void UnixSocketFile::ClearStale(const std::string& inDirectory) const {
  struct stat info {};
  if (::fstatat(dir_.Get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw EIdSocketPathTaken(path_, Reason(errno));
    return;
  }
  if (!S_ISSOCK(info.st_mode)) {
    throw EIdSocketPathTaken(path_, WhatIsThere(info) + ", left as it is");
  }
  int error = 0;
  switch (ProbeSocket(inDirectory, error)) {
    case Probed::Listening:
      throw EIdSocketPathTaken(path_, "a socket something listens on is there, left as it is");
    case Probed::Unreachable:
      throw EIdSocketPathTaken(
          path_, "a socket is there that cannot be probed (" + Reason(error) + "), left as it is");
    case Probed::Refused:
      break;
  }
  // A socket nobody listens on: left by a daemon that ended.  Removed only
  // if it is still the one probed.
  struct stat again {};
  if (::fstatat(dir_.Get(), name_.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      again.st_dev != info.st_dev || again.st_ino != info.st_ino ||
      ::unlinkat(dir_.Get(), name_.c_str(), 0) != 0) {
    throw EIdSocketPathTaken(path_, "the socket left there changed while it was replaced");
  }
}

OwnedDescriptor UnixSocketFile::Listen(const std::string& path, mode_t mode, int backlog) {
  Remove();
  path_ = path;
  dir_ = OpenParentTrusted(path, name_);
  if (!dir_) throw EIdSocketPathTaken(path, Reason(errno));
  if (name_ == "." || name_ == "..") throw EIdSocketPathTaken(path, "it names a directory");
  const std::string inDirectory = InDirectory();
  sockaddr_un address{};
  socklen_t length = 0;
  if (!Address(inDirectory, address, length)) {
    throw EIdSocketPathTaken(path, "its last component is too long for a Unix socket");
  }

  ClearStale(inDirectory);

  struct stat info {};
  OwnedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw EIdInvalidSocket();
  // The socket's name (what getsockname and ss show) is the path itself
  // when it fits; bound by that name, it is then connected to through the
  // held directory, so a directory on the way changed since the walk is
  // caught.  A longer path is bound through the held directory.
  const bool byPath = Address(path, address, length);
  if (!byPath) Address(inDirectory, address, length);
  // The file takes the socket's own mode, less the umask, at the bind.
  if (::fchmod(socket.Get(), mode) != 0) throw EIdSocketPathTaken(path, Reason(errno));
  const mode_t umask = ::umask(0);
  const int bound = ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length);
  const int bindError = errno;
  ::umask(umask);
  if (bound != 0) {
    // EADDRINUSE: something was put there since the look above.
    throw EIdSocketPathTaken(
        path, bindError == EADDRINUSE ? "something else was put there" : Reason(bindError));
  }
  if (::listen(socket.Get(), backlog) != 0) throw EIdSocketPathTaken(path, Reason(errno));
  if (byPath && !ReachedThrough(socket.Get(), inDirectory)) {
    throw EIdSocketPathTaken(path, "the path led elsewhere as the socket was bound");
  }
  if (::fstatat(dir_.Get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISSOCK(info.st_mode)) {
    throw EIdSocketPathTaken(path, "the socket file vanished as it was made");
  }
  device_ = info.st_dev;
  inode_ = info.st_ino;
  bound_ = true;
  if ((info.st_mode & 07777) != mode) {
    throw EIdSocketPathTaken(path, "the socket file did not get its mode");
  }
  return socket;
}

void UnixSocketFile::Remove() noexcept {
  if (bound_ && StillOurs()) ::unlinkat(dir_.Get(), name_.c_str(), 0);
  bound_ = false;
  dir_.Close();
}

}  // namespace pellark
