#include "base/TextStream.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/EInOutError.h"
#include "base/TrustedPath.h"

namespace pellark {

namespace {
// The error a write to a stream that was never opened gives.
constexpr int kFileNotOpen = 103;

void Check(int error) {
  if (error != 0) throw EInOutError(error);
}
}  // namespace

void TextStream::Bind(std::string name) {
  name_ = std::move(name);
  descriptor_ = -1;
  owned_.Close();  // none on a closed stream, which is where Bind is used
  flushAtLineEnd_ = false;
  discards_.store(false, std::memory_order_release);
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
    OpenStandard();
    return;
  }
  // Never waits: a FIFO without a reader fails at once (ENXIO) instead of
  // holding the caller in open(), and a write that cannot go at once waits
  // for room in a wait that a signal ends (base/Wait.h); a regular file, a
  // device such as /dev/null, ignore the flag.  A link in the name is
  // followed only when it is trusted (base/TrustedPath.h): one planted by
  // another user in a directory they may write would otherwise turn the
  // truncation and the appends onto a file of their choosing.
  const int fd = OpenTrusted(name_, flags | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) throw EInOutError(errno);
  Attach(OwnedDescriptor(fd));
}

void TextStream::OpenStandard() {
  // No system call opens it, and every line goes out at once, unless nothing
  // can read it: the null device is written as a named file is.  A sink that
  // may wait is written without waiting in the write itself, so the wait for
  // room is one a signal ends and no lock is held across it
  // (base/Console.h).
  const int standard = standardDescriptor_;
  flushAtLineEnd_ = !OutputWriter::IsNullDevice(standard);
  mayWait_ = OutputWriter::MayWait(standard);
  descriptor_ = writer_.OpenWithoutWaiting(standard, owned_);
  discards_.store(!flushAtLineEnd_, std::memory_order_release);
}

void TextStream::OpenOn(OwnedDescriptor file) {
  Close();
  count_ = 0;
  Attach(std::move(file));
}

void TextStream::Attach(OwnedDescriptor file) {
  writer_.Reset();
  writer_.WriteAsItIs();
  descriptor_ = file.Get();
  owned_ = std::move(file);
  flushAtLineEnd_ = false;
  mayWait_ = OutputWriter::MayWait(descriptor_);
  discards_.store(OutputWriter::IsNullDevice(descriptor_), std::memory_order_release);
}

void TextStream::OpenItself() {
  if (!opensItself_) throw EInOutError(kFileNotOpen);
  OpenNew();
}

void TextStream::WriteText(std::string_view text) {
  EnsureOpen();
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
  discards_.store(false, std::memory_order_release);
  if (const int closeError = owned_.Close(); error == 0) error = closeError;
  if (error != 0) throw EInOutError(error);
}

void TextStream::WriteOut() {
  // A failed write-out empties the buffer all the same.
  const std::size_t total = count_;
  count_ = 0;
  Check(writer_.Write(descriptor_, buffer_, total));
}

}  // namespace pellark
