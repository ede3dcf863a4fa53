#include "base/TextStream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/EInOutError.h"
#include "base/TrustedPath.h"

namespace pellark {

namespace {
// The error a write to a stream that was never opened gives.
constexpr int kFileNotOpen = 103;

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

// Whether a write to `descriptor` can wait for a reader: a pipe, a FIFO, a
// socket or a terminal can; a regular file, a block device and a character
// device that is not a terminal (/dev/null) take every byte at once.
bool SinkMayWait(int descriptor) noexcept {
  struct stat sink {};
  if (::fstat(descriptor, &sink) != 0) return true;
  if (S_ISREG(sink.st_mode) || S_ISBLK(sink.st_mode)) return false;
  if (S_ISCHR(sink.st_mode)) return ::isatty(descriptor) != 0;
  return true;
}
}  // namespace

TextStream::~TextStream() {
  AwaitWriter();
}

void TextStream::Bind(std::string name) {
  name_ = std::move(name);
  descriptor_ = -1;
  owned_.Close();  // none on a closed stream, which is where Bind is used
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
    flushAtLineEnd_ = true;
    mayWait_ = SinkMayWait(descriptor_);
    return;
  }
  // Never waits: a FIFO without a reader fails at once (ENXIO) instead of
  // holding the caller in open(), and a write that cannot go at once fails
  // (EAGAIN) instead of waiting for a reader; a regular file, a device such
  // as /dev/null, ignore the flag.  A link in the name is followed only when
  // it is trusted (base/TrustedPath.h): one planted by another user in a
  // directory they may write would otherwise turn the truncation and the
  // appends onto a file of their choosing.
  const int fd = OpenTrusted(name_, flags | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) throw EInOutError(errno);
  Attach(OwnedDescriptor(fd));
}

void TextStream::OpenOn(OwnedDescriptor file) {
  Close();
  count_ = 0;
  Attach(std::move(file));
}

void TextStream::Attach(OwnedDescriptor file) {
  descriptor_ = file.Get();
  owned_ = std::move(file);
  flushAtLineEnd_ = false;
  mayWait_ = SinkMayWait(descriptor_);
}

void TextStream::EnsureOpen() {
  if (descriptor_ >= 0) return;
  if (!opensItself_) throw EInOutError(kFileNotOpen);
  OpenNew();
}

bool TextStream::WouldWaitNow() const noexcept {
  if (descriptor_ < 0 || !mayWait_) return false;
  pollfd sink{descriptor_, POLLOUT, 0};
  // An error or hang-up is no wait either: the write fails at once.
  return ::poll(&sink, 1, 0) != 1 || (sink.revents & (POLLOUT | POLLERR | POLLHUP)) == 0;
}

void TextStream::WriteText(std::string_view text) {
  Append(text, false);
}

void TextStream::WriteText(std::string_view text, WriteOutTurn&) {
  Append(text, true);
}

void TextStream::Append(std::string_view text, bool queueFullBuffers) {
  EnsureOpen();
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

int TextStream::WriteLinesTogether(const std::string_view* lines, std::size_t count,
                                   std::size_t& out) noexcept {
  out = 0;
  if (count_ > 0) {
    const std::size_t total = count_;
    count_ = 0;
    if (const int error = WriteAll(descriptor_, buffer_, total); error != 0) return error;
  }
  // Each line and its LF, as many as one call takes; a short write goes on
  // from where it stopped, as WriteAll does.
  static constexpr char kLineFeed = '\n';
  while (out < count) {
    iovec pieces[2 * kLinesTogether];
    const std::size_t lineCount = std::min(count - out, kLinesTogether);
    for (std::size_t i = 0; i < lineCount; ++i) {
      pieces[2 * i] = iovec{const_cast<char*>(lines[out + i].data()), lines[out + i].size()};
      pieces[2 * i + 1] = iovec{const_cast<char*>(&kLineFeed), 1};
    }
    iovec* next = pieces;
    std::size_t left = 2 * lineCount;
    while (left > 0) {
      const ssize_t n = ::writev(descriptor_, next, static_cast<int>(left));
      if (n < 0) return errno;
      auto done = static_cast<std::size_t>(n);
      for (; left > 0 && done >= next->iov_len; ++next, --left) {
        done -= next->iov_len;
        if (next->iov_base == &kLineFeed) ++out;  // a line's last byte left
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
  }
  return 0;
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
  descriptor_ = -1;
  if (const int closeError = owned_.Close(); error == 0) error = closeError;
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
