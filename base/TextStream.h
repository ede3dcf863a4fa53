// TextStream: buffered text output to a named file or a standard descriptor.
//
// Lines end with a single LF.  The buffer holds 128 bytes and is written out
// the moment it is exactly full; a stream open on a standard descriptor also
// writes out at every line end, a stream on a named file only when the buffer
// fills or the stream closes.  A standard descriptor that is the null device
// is written as a named file is: nothing can read it, so nothing can tell.
// Every failing system call raises EInOutError with that call's errno at
// once.  The write-out itself, its retries and its errors are OutputWriter's.
//
// Not thread-safe: the log is used by the main thread alone, and the console
// stream is written only while holding ConsoleLock (base/Console.h).  For a
// stream shared so, the writers may leave the system call of a write-out
// until after the lock (WriteOutTurn, base/WriteOutQueue.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/OutputWriter.h"
#include "base/OwnedDescriptor.h"
#include "base/WriteOutQueue.h"

namespace pellark {

class TextStream {
 public:
  static constexpr std::size_t kBufferSize = 128;
  // The most lines WriteLinesTogether hands to one system call.
  static constexpr std::size_t kLinesTogether = OutputWriter::kLinesTogether;
  // Full buffers a shared stream queues behind a slow writer before the next
  // writer waits for it.
  static constexpr std::size_t kMaxQueued = WriteOutQueue::kMaxQueued;

  using WriteOutTurn = WriteOutQueue::Turn;

  // `standardDescriptor` is the descriptor used while the stream is bound to
  // no name: 1 for the console stream and any other, 2 for the error stream.
  // `opensItself` makes a write to the closed stream open it first, as
  // OpenNew does (the console and error streams behave so).
  constexpr explicit TextStream(int standardDescriptor = 1, bool opensItself = false) noexcept
      : standardDescriptor_(standardDescriptor), opensItself_(opensItself) {}
  // Releases a descriptor still held, without writing anything out: the
  // owners close their streams explicitly, since Close may raise.  Waits for
  // a write-out turn still out (WriteOutQueue's destructor).
  ~TextStream() = default;

  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  // Stores the name (empty: the standard descriptor) and resets the stream to
  // closed with an empty buffer.  No system call; used on a closed stream.
  void Bind(std::string name);

  // Closes first if open.  A named file is opened O_WRONLY|O_CREAT|O_TRUNC,
  // mode 0666 (less the umask); no name: the standard descriptor, no system
  // call, and flush at every line end (not on the null device).  A named file is opened and written
  // without waiting (O_NONBLOCK): a FIFO without a reader fails with ENXIO,
  // a full one with EAGAIN.
  void OpenNew();

  // Closes first if open.  Opens the named file O_RDWR|O_APPEND: it must
  // exist and be readable and writable; nothing is created.  Both opens
  // follow a link only when it is trusted (base/TrustedPath.h).
  void OpenAppend();

  // Closes first if open.  Writes to `file`, a named file its owner opened
  // for writing (the log, which is claimed and emptied before it is written:
  // daemon/FileClaims.h), as if OpenNew had opened it.
  void OpenOn(OwnedDescriptor file);

  // A closed stream that opens itself does so now (OpenNew); one that does
  // not raises as a write would.  No effect on an open stream.
  void EnsureOpen();

  void WriteText(std::string_view text);

  // Appends the LF; a stream on a standard descriptor then writes out.
  void EndLine();

  // The same for a stream on a named file shared under a lock: a buffer that
  // fills is queued instead of written out, and the line's end hands the
  // queue to `turn` unless another writer is busy with the one before; the
  // caller finishes `turn` after letting go of the lock.  Queued buffers
  // are written before anything else the stream writes out (a standard
  // descriptor still writes out at once).
  void WriteText(std::string_view text, WriteOutTurn& turn);
  void EndLine(WriteOutTurn& turn);

  // For a stream that writes out at every line end: writes `count` whole
  // lines (each with its LF) in as few system calls as they take, as `count`
  // pairs of WriteText and EndLine would leave, one after another.  Returns
  // 0, or the errno of the call that failed; `out` is the number of lines
  // that left whole.  Never raises.
  int WriteLinesTogether(const std::string_view* lines, std::size_t count,
                         std::size_t& out) noexcept;

  // Writes out what the buffer and the queue hold now (nothing on a closed
  // stream).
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
  // Whether a write-out of the open stream can wait for a reader (see above).
  bool MayWait() const noexcept { return mayWait_; }
  // Whether a write-out of one line would wait now: the sink may wait and
  // has no room at this moment.  No system call for a sink that never waits.
  bool WouldWaitNow() const noexcept;
  std::size_t Buffered() const noexcept { return count_; }

  // Tests: the stream's write-outs go into `sink` instead of its descriptor.
  void UseSink(OutputSink* sink) noexcept { writer_.UseSink(sink); }

 private:
  void Open(int flags);
  void Attach(OwnedDescriptor file);
  void Append(std::string_view text, bool queueFullBuffers);
  void QueueBuffer();
  // Writes out what is queued (after a turn still out); raises its error.
  void WriteOutQueued();
  void WriteOut();
  // Raises the error a write-out gave (0: none).
  static void Check(int error);

  // What every line touches comes first, next to the buffer (a shared
  // stream's lines are written under a lock that many threads take in turn,
  // so each cache line here is fetched from another core).
  int descriptor_ = -1;  // -1 while closed
  bool flushAtLineEnd_ = false;
  bool mayWait_ = false;
  std::size_t count_ = 0;
  char buffer_[kBufferSize] = {};
  const int standardDescriptor_;
  const bool opensItself_;
  OwnedDescriptor owned_;  // the named file's descriptor (none for a standard one)
  std::string name_;
  OutputWriter writer_;
  std::unique_ptr<WriteOutQueue> queue_;  // made by the first queued buffer
};

}  // namespace pellark
