// TextStream: buffered text output to a named file or a standard descriptor.
//
// Lines end with a single LF.  The buffer holds 128 bytes and is written out
// the moment it is exactly full; a stream open on a standard descriptor also
// writes out at every line end, a stream on a named file only when the buffer
// fills or the stream closes.  Every failing system call raises EInOutError
// with that call's errno at once.
//
// Not thread-safe: the log is used by the main thread alone, and the console
// stream is written only while holding ConsoleLock (base/Console.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellark {

class TextStream {
 public:
  static constexpr std::size_t kBufferSize = 128;

  // `standardDescriptor` is the descriptor used while the stream is bound to
  // no name: 1 for the console stream and any other, 2 for the error stream.
  // `opensItself` makes a write to the closed stream open it first, as
  // OpenNew does (the console and error streams behave so).
  constexpr explicit TextStream(int standardDescriptor = 1, bool opensItself = false) noexcept
      : standardDescriptor_(standardDescriptor), opensItself_(opensItself) {}
  // Releases a descriptor still held, without writing anything out: the
  // owners close their streams explicitly, since Close may raise.
  ~TextStream();

  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  // Stores the name (empty: the standard descriptor) and resets the stream to
  // closed with an empty buffer.  No system call; used on a closed stream.
  void Bind(std::string name);

  // Closes first if open.  A named file is opened O_WRONLY|O_CREAT|O_TRUNC,
  // mode 0666 (less the umask); no name: the standard descriptor, no system
  // call, and flush at every line end.
  void OpenNew();

  // Closes first if open.  Opens the named file O_RDWR|O_APPEND: it must
  // exist and be readable and writable; nothing is created.
  void OpenAppend();

  void WriteText(std::string_view text);

  // Appends the LF; a stream on a standard descriptor then writes out.
  void EndLine();

  // Writes out what the buffer holds now (nothing on a closed stream).
  void Flush();

  // Writes out the buffer, marks the stream closed and closes its descriptor
  // (a standard descriptor stays open).  No effect on a closed stream.  The
  // descriptor is released even when the write-out fails.
  void Close();

  bool IsOpen() const noexcept { return descriptor_ >= 0; }
  // Whether EndLine writes out: open on a standard descriptor, or closed and
  // about to open itself on one.
  bool WritesOutAtLineEnd() const noexcept {
    return IsOpen() ? flushAtLineEnd_ : opensItself_ && name_.empty();
  }
  std::size_t Buffered() const noexcept { return count_; }

 private:
  void Open(int flags);
  void WriteOut();

  const int standardDescriptor_;
  const bool opensItself_;
  std::string name_;
  int descriptor_ = -1;  // -1 while closed
  bool ownsDescriptor_ = false;
  bool flushAtLineEnd_ = false;
  std::size_t count_ = 0;
  char buffer_[kBufferSize] = {};
};

}  // namespace pellark
