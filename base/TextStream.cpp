#include "base/TextStream.h"

#include <fcntl.h>
#include <sys/stat.h>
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
}  // namespace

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
  writer_.Reset();
  if (name_.empty()) {
    // A standard descriptor: no system call to open it, and every line goes
    // out at once, unless nothing can read it.
    descriptor_ = standardDescriptor_;
    flushAtLineEnd_ = !OutputWriter::IsNullDevice(descriptor_);
    mayWait_ = OutputWriter::MayWait(descriptor_);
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
  writer_.Reset();
  descriptor_ = file.Get();
  owned_ = std::move(file);
  flushAtLineEnd_ = false;
  mayWait_ = OutputWriter::MayWait(descriptor_);
}

void TextStream::EnsureOpen() {
  if (descriptor_ >= 0) return;
  if (!opensItself_) throw EInOutError(kFileNotOpen);
  OpenNew();
}

bool TextStream::WouldWaitNow() const noexcept {
  return descriptor_ >= 0 && mayWait_ && OutputWriter::WouldWaitNow(descriptor_);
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
  } else if (queue_) {
    queue_->HandTo(turn, writer_, descriptor_);
  }
}

int TextStream::WriteLinesTogether(const std::string_view* lines, std::size_t count,
                                   std::size_t& out) noexcept {
  out = 0;
  const std::size_t buffered = count_;
  count_ = 0;
  if (const int error = writer_.Write(descriptor_, buffer_, buffered); error != 0) return error;
  return writer_.WriteLines(descriptor_, lines, count, out);
}

void TextStream::QueueBuffer() {
  if (!queue_) queue_ = std::make_unique<WriteOutQueue>();
  const int error = queue_->Queue(writer_, descriptor_, buffer_, count_);
  count_ = 0;  // a failed write-out ends the text
  Check(error);
}

void TextStream::WriteOutQueued() {
  if (queue_) Check(queue_->WriteQueued(writer_, descriptor_));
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
  Check(writer_.Write(descriptor_, buffer_, total));
}

void TextStream::Check(int error) {
  if (error != 0) throw EInOutError(error);
}

}  // namespace pellark
