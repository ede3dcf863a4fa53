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

// Writes all `size` bytes; 0, or the errno of the call that failed.  A short
// write (a full disk, a signal part-way) is continued with the rest, so the
// error that stopped it is raised instead of bytes vanishing.
int WriteAll(int descriptor, const char* bytes, std::size_t size) noexcept {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(descriptor, bytes + done, size - done);
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}
}  // namespace

TextStream::~TextStream() {
  AwaitWriter();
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
  Append(text, false);
}

void TextStream::WriteText(std::string_view text, WriteOutTurn&) {
  Append(text, true);
}

void TextStream::Append(std::string_view text, bool queueFullBuffers) {
  if (descriptor_ < 0) {
    if (!opensItself_) throw EInOutError(kFileNotOpen);
    OpenNew();
  }
  while (!text.empty()) {
    const std::size_t n = std::min(text.size(), kBufferSize - count_);
    std::memcpy(buffer_ + count_, text.data(), n);
    count_ += n;
    text.remove_prefix(n);
    if (count_ != kBufferSize) continue;
    // Queued only once the stream is open (a stream that opened itself
    // above may be on a standard descriptor, which writes out at once).
    if (queueFullBuffers && !flushAtLineEnd_) {
      QueueBuffer();
    } else {
      WriteOut();
    }
  }
}

void TextStream::EndLine() {
  Append("\n", false);
  if (flushAtLineEnd_) WriteOut();
}

void TextStream::EndLine(WriteOutTurn& turn) {
  Append("\n", true);
  if (flushAtLineEnd_) {
    WriteOut();
    return;
  }
  // Hand the queue to this line's writer, unless the turn before is still
  // writing: then it waits for the next line (or the close).
  if (!handOff_ || queue_->writing.load(std::memory_order_acquire) != 0) return;
  handOff_ = false;
  queue_->writing.store(1, std::memory_order_relaxed);
  turn.queue_ = queue_.get();
  turn.descriptor_ = descriptor_;
  turn.side_ = queue_->filling;
  queue_->filling ^= 1;  // emptied by the turn before, as `writing` says
}

void TextStream::QueueBuffer() {
  if (!queue_) queue_ = std::make_unique<WriteOutQueue>();
  if (queue_->sides[queue_->filling].size() >= kMaxQueued) {
    // The writer ahead is stuck: write this side now, in order after it.
    try {
      WriteOutQueued();
    } catch (const EInOutError&) {
      count_ = 0;  // the text ends at the failed write-out
      throw;
    }
  }
  queue_->sides[queue_->filling].append(buffer_, count_);  // capacity is kept
  count_ = 0;
  handOff_ = true;
}

void TextStream::AwaitWriter() const noexcept {
  if (!queue_) return;
  for (std::uint32_t seen = queue_->writing.load(std::memory_order_acquire); seen != 0;
       seen = queue_->writing.load(std::memory_order_acquire)) {
    queue_->writing.wait(seen, std::memory_order_acquire);
  }
}

void TextStream::WriteOutQueued() {
  if (!queue_) return;
  AwaitWriter();
  std::string& side = queue_->sides[queue_->filling];
  const int error = WriteAll(descriptor_, side.data(), side.size());
  side.clear();
  handOff_ = false;
  if (error != 0) throw EInOutError(error);
}

void TextStream::Flush() {
  if (descriptor_ >= 0) WriteOut();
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
  // What is queued goes first.  A failed write-out empties the buffer all
  // the same.
  const std::size_t total = count_;
  count_ = 0;
  WriteOutQueued();
  if (const int error = WriteAll(descriptor_, buffer_, total); error != 0) {
    throw EInOutError(error);
  }
}

TextStream::WriteOutTurn::~WriteOutTurn() {
  try {
    Finish();
  } catch (const EInOutError&) {
    // Unwinding already: the turn ends, the error is dropped.
  }
}

void TextStream::WriteOutTurn::Finish() {
  if (queue_ == nullptr) return;
  std::string& side = queue_->sides[side_];
  const int error = WriteAll(descriptor_, side.data(), side.size());
  side.clear();
  queue_->writing.store(0, std::memory_order_release);
  queue_->writing.notify_all();
  queue_ = nullptr;
  if (error != 0) throw EInOutError(error);
}

}  // namespace pellark
