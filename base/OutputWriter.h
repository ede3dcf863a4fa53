// OutputWriter: the write-out under every text stream (the log, the console,
// the error stream), and what a stream learns of its sink.  Bytes go in
// order and lines stay whole: the rest of a line a failure cut goes first in
// the next write-out.  Not thread-safe: one write-out at a time.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/OwnedDescriptor.h"

namespace pellark {

// Where the bytes go instead of a descriptor (tests: a sink that writes short
// and fails on demand).
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // As writev(2): the bytes taken, or -1 with errno set.
  virtual ssize_t Write(const iovec* pieces, int count) noexcept = 0;
  // Waits until a write can go: 0, or the errno that ended the wait.
  virtual int AwaitRoom() noexcept = 0;
};

class OutputWriter {
 public:
  // The most lines WriteLines hands to one system call.
  static constexpr std::size_t kLinesTogether = 32;

  using Deadline = std::chrono::steady_clock::time_point;

  // Writes `size` bytes to `descriptor`, waiting for room when it has none
  // (base/Wait.h), until `by` at the latest (nullptr: as long as it takes):
  // 0, or the errno of the failure (EINTR: a signal ended the wait; EAGAIN:
  // no room in time).
  int Write(int descriptor, const char* bytes, std::size_t size,
            const Deadline* by = nullptr) noexcept;
  // Writes the rest of a cut line, then `count` lines, each with its LF, in
  // as few system calls as they take, without waiting: 0, or the errno of
  // the failure (EAGAIN: no room now); `out` is the number of lines that
  // left whole before it, `cut` whether the line after them was begun.
  int WriteLines(int descriptor, const std::string_view* lines, std::size_t count, std::size_t& out,
                 bool& cut) noexcept;

  // Forgets the rest of a cut line (the stream opens a new sink).
  void Reset() noexcept {
    tail_.clear();
    midLine_ = false;
    dropping_ = false;
  }
  // Whether the rest of a cut line waits for the next write-out.
  bool HoldsCutLine() const noexcept { return !tail_.empty(); }
  // Writes into `sink` instead of the descriptor (nullptr: the descriptor).
  void UseSink(OutputSink* sink) noexcept { sink_ = sink; }
  // The way into `standard`, a standard descriptor, that never waits in the
  // write itself, for a sink that may wait (a pipe, a FIFO, a terminal, a
  // socket): an opening of its own that does not block, kept in `own` (the
  // open description may be shared with others, a terminal with the shell);
  // a socket is sent to with MSG_DONTWAIT; where neither can be had (no
  // /proc), a write is begun only when the sink has room.  Any other sink
  // is written as it is.  Returns the descriptor to write.
  int OpenWithoutWaiting(int standard, OwnedDescriptor& own);
  // Writes `descriptor` as it is (a named file's).
  void WriteAsItIs() noexcept {
    socket_ = false;
    checksRoom_ = false;
  }

  // What a sink is.  Whether a write to it can wait for a reader: a pipe, a
  // FIFO, a socket or a terminal can; a regular file, a block device and any
  // other character device (/dev/null) take every byte at once.  IsSocket:
  // whether it is a socket.
  static bool MayWait(int descriptor) noexcept;
  static bool IsSocket(int descriptor) noexcept;
  // Whether a write would wait now: a sink that may wait has no room at this
  // moment (one poll(2); an error or a hang-up is no wait: the write fails).
  static bool WouldWaitNow(int descriptor) noexcept;
  // Whether `descriptor` is the null device (character device 1:3): nothing
  // can read what is written there.
  static bool IsNullDevice(int descriptor) noexcept;

 private:
  // Puts out `pieces` (the kept rest first), waiting for room when `waits`:
  // 0 or errno; `lines` counts the pieces that end at `lineEnd` once out.
  int Put(int descriptor, iovec* pieces, std::size_t count, const char* lineEnd, std::size_t* lines,
          bool waits, const Deadline* by) noexcept;
  bool cutNew_ = false;  // the last failed Put cut a line of its own pieces
  ssize_t WriteOnce(int descriptor, const iovec* pieces, std::size_t count) noexcept;
  int AwaitRoom(int descriptor, const Deadline* by) noexcept;
  // Keeps the bytes from `pieces` on, through the first LF.
  void KeepCutLine(const iovec* pieces, std::size_t count) noexcept;
  // Drops the rest of a lost line from the front of `next` (all of it when
  // no line ends there).
  void SkipLostLine(iovec*& next, std::size_t& left) noexcept;
  static std::size_t Size(const iovec* pieces, std::size_t count) noexcept;
  static char LastByte(const iovec* pieces, std::size_t count) noexcept;

  OutputSink* sink_ = nullptr;
  bool socket_ = false;      // sent with MSG_DONTWAIT
  bool checksRoom_ = false;  // a blocking sink: begun only with room
  std::string tail_;         // the rest of a line a failure cut
  bool midLine_ = false;     // the last byte out was not a line's end
  bool dropping_ = false;    // bytes lost with a failure ended inside a line
};

}  // namespace pellark
