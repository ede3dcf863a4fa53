// OwnedDescriptor: the one owner of a file descriptor, closed when it goes.
//
// Every descriptor the daemon opens itself (sockets, the log, pipes) lives in
// one of these, so none is closed twice and none is left open on an error
// path.  Move-only; -1 means none.  Not thread-safe: an object shared by
// threads guards its descriptor with its own lock.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pellark {

class OwnedDescriptor {
 public:
  constexpr OwnedDescriptor() noexcept = default;
  constexpr explicit OwnedDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
  ~OwnedDescriptor() { Close(); }

  OwnedDescriptor(OwnedDescriptor&& other) noexcept : descriptor_(other.Release()) {}
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
    if (this != &other) {
      Close();
      descriptor_ = other.Release();
    }
    return *this;
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

  int Get() const noexcept { return descriptor_; }
  explicit operator bool() const noexcept { return descriptor_ >= 0; }

  // Gives the descriptor up without closing it.
  int Release() noexcept { return std::exchange(descriptor_, -1); }

  // Closes the descriptor (if any); 0, or the errno close(2) gave.  The
  // descriptor is gone either way.
  int Close() noexcept {
    if (descriptor_ < 0) return 0;
    return ::close(Release()) == 0 ? 0 : errno;
  }

 private:
  int descriptor_ = -1;
};

}  // namespace pellark
