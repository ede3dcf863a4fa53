#include "base/TextStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/EInOutError.h"

namespace pellark {

namespace {
// The error a write to a stream that was never opened gives.
constexpr int kFileNotOpen = 103;

// Whether the symbolic link `name` may be followed: 0 when it is owned by
// this process's user or by the owner of the directory it lies in (the rule
// the kernel applies to links in sticky world-writable directories), else
// the error the open fails with.  A link planted by another user in a
// directory they may write (where the daemon runs as root, say) would
// otherwise turn the log's truncation and appends onto a file of their
// choosing; a link the administrator made is followed as before.
int TrustedLink(const std::string& name) {
  struct stat link {};
  if (::lstat(name.c_str(), &link) != 0) return errno;
  if (!S_ISLNK(link.st_mode)) return 0;  // replaced meanwhile: open decides
  if (link.st_uid == ::geteuid()) return 0;
  const std::size_t slash = name.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  struct stat dir {};
  if (::stat(directory.c_str(), &dir) != 0) return errno;
  return link.st_uid == dir.st_uid ? 0 : ELOOP;
}
}  // namespace

TextStream::~TextStream() {
  if (ownsDescriptor_ && descriptor_ >= 0) ::close(descriptor_);
}

void TextStream::Bind(std::string name) {
  name_ = std::move(name);
  descriptor_ = -1;
  ownsDescriptor_ = false;
  flushAtLineEnd_ = false;
  count_ = 0;
}

void TextStream::OpenNew() {
  Open(O_WRONLY | O_CREAT | O_TRUNC);
}

void TextStream::OpenAppend() {
  Open(O_RDWR | O_APPEND);
}

void TextStream::Open(int flags) {
  Close();
  count_ = 0;
  if (name_.empty()) {
    // A standard descriptor: no system call, and every line goes out at once.
    descriptor_ = standardDescriptor_;
    ownsDescriptor_ = false;
    flushAtLineEnd_ = true;
    return;
  }
  int fd = ::open(name_.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0 && errno == ELOOP) {
    // The name is a symbolic link: followed only when it is trusted.
    const int refused = TrustedLink(name_);
    if (refused != 0) throw EInOutError(refused);
    fd = ::open(name_.c_str(), flags | O_CLOEXEC, 0666);
  }
  if (fd < 0) throw EInOutError(errno);
  descriptor_ = fd;
  ownsDescriptor_ = true;
  flushAtLineEnd_ = false;
}

void TextStream::WriteText(std::string_view text) {
  if (descriptor_ < 0) {
    if (!opensItself_) throw EInOutError(kFileNotOpen);
    OpenNew();
  }
  while (!text.empty()) {
    const std::size_t n = std::min(text.size(), kBufferSize - count_);
    std::memcpy(buffer_ + count_, text.data(), n);
    count_ += n;
    text.remove_prefix(n);
    if (count_ == kBufferSize) WriteOut();
  }
}

void TextStream::EndLine() {
  WriteText("\n");
  if (flushAtLineEnd_) WriteOut();
}

void TextStream::Flush() {
  if (descriptor_ >= 0 && count_ > 0) WriteOut();
}

void TextStream::Close() {
  if (descriptor_ < 0) return;
  int error = 0;
  try {
    WriteOut();
  } catch (const EInOutError& e) {
    error = e.ErrorCode();
  }
  const int fd = descriptor_;
  const bool owned = ownsDescriptor_;
  descriptor_ = -1;
  ownsDescriptor_ = false;
  if (owned && ::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw EInOutError(error);
}

void TextStream::WriteOut() {
  // A short write (a full disk, a signal part-way) is continued with the
  // rest, so the error that stopped it is raised instead of bytes vanishing.
  // A failed write-out empties the buffer all the same.
  std::size_t done = 0;
  const std::size_t total = count_;
  count_ = 0;
  while (done < total) {
    const ssize_t n = ::write(descriptor_, buffer_ + done, total - done);
    if (n < 0) throw EInOutError(errno);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace pellark
