#include "base/TrustedPath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pellark {

namespace {

// The kernel's own bound on the links one lookup follows.
constexpr int kMaxLinks = 40;
// statfs's type of /proc (linux/magic.h).
constexpr long kProcFileSystem = 0x9fa0;

// Whether the link open on `link` is one of /proc's.  Those are the
// kernel's, and some of them name no path at all: /proc/self/fd/1 of a
// pipe reads "pipe:[N]", of a removed file "... (deleted)".  Only the
// kernel can follow them, to what they stand for.
bool KernelLink(int link) noexcept {
  struct statfs where {};
  return ::fstatfs(link, &where) == 0 && where.f_type == kProcFileSystem;
}

// A walk along a path: the directory reached so far (none: the working
// directory) and what is left of the path.  Each component is opened
// relative to the directory before it without following links, so a link
// met anywhere, the last component included, is seen as a link; it is
// followed only when trusted, its owner checked and its target read
// through the very descriptor of the link, so a link swapped in after the
// check is never followed.
class Walk {
 public:
  explicit Walk(std::string name) : rest_(std::move(name)) {}

  int Dir() const noexcept { return dir_ ? dir_.Get() : AT_FDCWD; }
  const std::string& Last() const noexcept { return last_; }

  // Walks the directories up to the last component (then in Last()).
  bool ToLast() {
    if (!started_) {
      started_ = true;
      if (rest_[0] == '/' && !FromRoot()) return false;
    }
    for (;;) {
      bool last = false;
      std::string component = NextComponent(last);
      if (last) {
        last_ = std::move(component);
        return true;
      }
      OwnedDescriptor next(::openat(Dir(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return false;
      struct stat info {};
      if (::fstat(next.Get(), &info) != 0) return false;
      if (S_ISDIR(info.st_mode)) {
        dir_ = std::move(next);
      } else if (!S_ISLNK(info.st_mode)) {
        errno = ENOTDIR;
        return false;
      } else if (KernelLink(next.Get())) {
        if (!Trust(info)) return false;
        OwnedDescriptor target(
            ::openat(Dir(), component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!target) return false;
        dir_ = std::move(target);
      } else if (!Follow(next.Get(), info)) {
        return false;
      }
    }
  }

  // Goes on with the target of the link open (O_PATH|O_NOFOLLOW) on `link`,
  // read through that descriptor, when the link is trusted.
  bool Follow(int link, const struct stat& info) {
    if (!Trust(info)) return false;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(link, "", target, sizeof target);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) == sizeof target) {
      errno = ENAMETOOLONG;
      return false;
    }
    rest_.insert(0, target, static_cast<std::size_t>(n));
    return target[0] != '/' || FromRoot();
  }

  // Whether the link `info` describes may be followed: its owner is this
  // process's user or root, and the bound on links is not reached.  ELOOP
  // when not.
  bool Trust(const struct stat& info) {
    if ((info.st_uid != ::geteuid() && info.st_uid != 0) || !Count()) {
      errno = ELOOP;
      return false;
    }
    return true;
  }

  // The last component changed between two looks: it is walked again.
  bool Again() {
    if (!Count()) {
      errno = ELOOP;
      return false;
    }
    rest_ = last_;
    return true;
  }

  OwnedDescriptor TakeDir() {
    if (dir_) return std::move(dir_);
    return OwnedDescriptor(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

 private:
  bool Count() noexcept { return ++links_ <= kMaxLinks; }

  bool FromRoot() {
    dir_ = OwnedDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return static_cast<bool>(dir_);
  }

  // Takes the next component off the rest; a name that ends in '/' ends
  // with ".", so that its last component must be a directory.
  std::string NextComponent(bool& last) {
    const std::size_t start = rest_.find_first_not_of('/');
    if (start == std::string::npos) {
      rest_.clear();
      last = true;
      return ".";
    }
    const std::size_t end = rest_.find('/', start);
    std::string component = rest_.substr(start, end - start);
    last = end == std::string::npos;
    rest_.erase(0, last ? std::string::npos : end);
    return component;
  }

  OwnedDescriptor dir_;
  std::string rest_;
  std::string last_;
  int links_ = 0;
  bool started_ = false;
};

}  // namespace

int OpenTrusted(const std::string& name, int flags, mode_t mode) {
  if (name.empty()) {
    errno = ENOENT;
    return -1;
  }
  const bool followLast = (flags & O_NOFOLLOW) == 0;
  flags |= O_NOFOLLOW | O_CLOEXEC;
  Walk walk(name);
  for (;;) {
    if (!walk.ToLast()) return -1;
    const int fd = ::openat(walk.Dir(), walk.Last().c_str(), flags, mode);
    OwnedDescriptor link;
    if (fd >= 0) {
      if ((flags & O_PATH) == 0 || !followLast) return fd;
      link = OwnedDescriptor(fd);  // O_PATH opened the link itself, if it is one
    } else {
      if (errno != ELOOP || !followLast) return -1;
      link = OwnedDescriptor(
          ::openat(walk.Dir(), walk.Last().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!link) return -1;
    }
    struct stat info {};
    if (::fstat(link.Get(), &info) != 0) return -1;
    if (S_ISLNK(info.st_mode) && KernelLink(link.Get())) {
      // The kernel follows it, this once: /proc is nobody's to change.
      if (!walk.Trust(info)) return -1;
      return ::openat(walk.Dir(), walk.Last().c_str(), flags & ~O_NOFOLLOW, mode);
    }
    if (S_ISLNK(info.st_mode)) {
      if (!walk.Follow(link.Get(), info)) return -1;
    } else if (fd >= 0) {
      return link.Release();
    } else if (!walk.Again()) {  // no link any more: replaced between the opens
      return -1;
    }
  }
}

OwnedDescriptor OpenParentTrusted(const std::string& name, std::string& last) {
  if (name.empty()) {
    errno = ENOENT;
    return OwnedDescriptor();
  }
  Walk walk(name);
  if (!walk.ToLast()) return OwnedDescriptor();
  last = walk.Last();
  return walk.TakeDir();
}

}  // namespace pellark
