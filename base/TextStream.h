// TextStream: buffered text output (lines end with LF) to a named file or a
// standard descriptor; the 128-byte buffer is written out when exactly full,
// and on a standard descriptor (not the null device) at every line end.  A
// failing system call raises EInOutError with its errno.  Not thread-safe:
// the console stream is written only under ConsoleLock (base/Console.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/OutputWriter.h"
#include "base/OwnedDescriptor.h"

namespace pellark {

class TextStream {
 public:
  static constexpr std::size_t kBufferSize = 128;
  // The most lines WriteLinesTogether hands to one system call.
  static constexpr std::size_t kLinesTogether = OutputWriter::kLinesTogether;

  // `standardDescriptor` is the descriptor used while the stream is bound to
  // no name: 1 for the console stream and any other, 2 for the error stream.
  // `opensItself` makes a write to the closed stream open it first, as
  // OpenNew does (the console and error streams behave so).
  constexpr explicit TextStream(int standardDescriptor = 1, bool opensItself = false) noexcept
      : standardDescriptor_(standardDescriptor), opensItself_(opensItself) {}
  // Releases a descriptor still held, without writing anything out: the
  // owners close their streams explicitly, since Close may raise.
  ~TextStream() = default;

  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  // Stores the name (empty: the standard descriptor) and resets the stream to
  // closed with an empty buffer.  No system call; used on a closed stream.
  void Bind(std::string name);

  // Closes first if open.  A named file is opened O_WRONLY|O_CREAT|O_TRUNC,
  // mode 0666 (less the umask); no name: the standard descriptor, which then
  // writes out at every line end.
  void OpenNew();

  // Closes first if open.  Opens the named file O_RDWR|O_APPEND: it must
  // exist and be readable and writable; nothing is created.
  void OpenAppend();

  // Closes first if open.  Writes to `file`, a named file its owner opened
  // for writing (the log, claimed before it is written: daemon/FileClaims.h),
  // as if OpenNew had opened it.
  void OpenOn(OwnedDescriptor file);

  // A closed stream that opens itself does so now (OpenNew); one that does
  // not raises as a write would.  No effect on an open stream.
  void EnsureOpen() {
    if (descriptor_ < 0) OpenItself();
  }

  void WriteText(std::string_view text);
  // Appends the LF; a stream that writes out at line ends then writes out.
  void EndLine();

  // For a stream that writes out at every line end: writes `count` whole
  // lines (each with its LF) as `count` pairs of WriteText and EndLine
  // would, in as few system calls as they take, but never waits for room.
  // Returns 0, or the errno of the call that failed (EAGAIN: no room now);
  // `out` is the number of lines that left whole, `cut` whether the line
  // after them was begun (its rest is kept to go first).  Never raises.
  int WriteLinesTogether(const std::string_view* lines, std::size_t count, std::size_t& out,
                         bool& cut) noexcept {
    return writer_.WriteLines(descriptor_, lines, count, out, cut);
  }
  // Whether the rest of a line WriteLinesTogether cut waits to go first.
  bool HoldsCutLine() const noexcept { return writer_.HoldsCutLine(); }

  // Writes out what the buffer holds now (nothing on a closed stream).
  void Flush();

  // Writes out the buffer, marks the stream closed and closes its descriptor
  // (a standard descriptor stays open).  No effect on a closed stream.  The
  // descriptor is released even when the write-out fails.
  void Close();

  bool IsOpen() const noexcept { return descriptor_ >= 0; }
  // The descriptor written (-1 while closed).
  int Descriptor() const noexcept { return descriptor_; }
  // Whether EndLine writes out: open on a standard descriptor, or closed and
  // about to open itself on one.
  bool WritesOutAtLineEnd() const noexcept {
    return IsOpen() ? flushAtLineEnd_ : opensItself_ && name_.empty();
  }
  // Whether the open stream's sink is the null device, which nothing reads.
  // Any thread.
  bool Discards() const noexcept { return discards_.load(std::memory_order_acquire); }
  // Whether a write-out of the open stream can wait for a reader.
  bool MayWait() const noexcept { return mayWait_; }
  std::size_t Buffered() const noexcept { return count_; }

  // Tests: the stream's write-outs go into `sink` instead of its descriptor.
  void UseSink(OutputSink* sink) noexcept { writer_.UseSink(sink); }

 private:
  void Open(int flags);
  void OpenItself();
  void OpenStandard();
  void Attach(OwnedDescriptor file);
  void WriteOut();

  // Read by every thread that writes a console line: alone on its cache
  // line, written only when the stream opens or closes.
  alignas(64) std::atomic<bool> discards_{false};
  // What every line touches comes first, next to the buffer.
  alignas(64) int descriptor_ = -1;  // -1 while closed
  bool flushAtLineEnd_ = false;
  bool mayWait_ = false;
  std::size_t count_ = 0;
  char buffer_[kBufferSize] = {};
  const int standardDescriptor_;
  const bool opensItself_;
  OwnedDescriptor owned_;  // the named file's, or a standard sink's own opening
  std::string name_;
  OutputWriter writer_;
};

}  // namespace pellark
