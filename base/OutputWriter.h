// OutputWriter: the write-out under every text stream (the log, the console,
// the error stream), and what a stream learns of its sink.
//
// Every byte handed over is written, in order.  A short write goes on with
// the rest; a write that cannot go now (EAGAIN on a non-blocking descriptor,
// as supervisors hand them over) waits for room, as a blocking one would.  A
// signal fails a write-out that has put nothing out yet with EINTR, as a
// blocking write(2) does; one that has begun goes on.  Lines stay whole: when
// a write-out fails part-way, the rest of the line it cut is kept and put out
// first by the next write-out, so nothing ever follows a part of a line.
// What a failure keeps from going is lost by whole lines: the rest of a lost
// line is dropped from the next write-out.
//
// Not thread-safe: one write-out at a time (the stream's own rule).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>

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

  // Writes `size` bytes to `descriptor`: 0, or the errno of the failure.
  int Write(int descriptor, const char* bytes, std::size_t size) noexcept;
  // Writes `count` lines, each with its LF, in as few system calls as they
  // take.  0, or the errno of the failure; `out` is the number of lines that
  // left whole before it (the line after them is the one that failed).
  int WriteLines(int descriptor, const std::string_view* lines, std::size_t count,
                 std::size_t& out) noexcept;

  // Forgets the rest of a cut line (the stream opens a new sink).
  void Reset() noexcept {
    tail_.clear();
    midLine_ = false;
    dropping_ = false;
  }
  // Writes into `sink` instead of the descriptor (nullptr: the descriptor).
  void UseSink(OutputSink* sink) noexcept { sink_ = sink; }

  // What a sink is.  Whether a write to it can wait for a reader: a pipe, a
  // FIFO, a socket or a terminal can; a regular file, a block device and any
  // other character device (/dev/null) take every byte at once.
  static bool MayWait(int descriptor) noexcept;
  // Whether a write would wait now: a sink that may wait has no room at this
  // moment (one poll(2); an error or a hang-up is no wait: the write fails).
  static bool WouldWaitNow(int descriptor) noexcept;
  // Whether `descriptor` is the null device (character device 1:3): nothing
  // can read what is written there.
  static bool IsNullDevice(int descriptor) noexcept;

 private:
  // Puts out `pieces` (the kept rest first): 0 or errno; `lines` counts the
  // pieces that end at `lineEnd` once they are out.
  int Put(int descriptor, iovec* pieces, std::size_t count, const char* lineEnd,
          std::size_t* lines) noexcept;
  ssize_t WriteOnce(int descriptor, const iovec* pieces, std::size_t count) noexcept;
  int AwaitRoom(int descriptor) noexcept;
  // Keeps the bytes from `pieces` on, through the first LF.
  void KeepCutLine(const iovec* pieces, std::size_t count) noexcept;
  // Drops the rest of a lost line from the front of `next` (all of it when
  // no line ends there).
  void SkipLostLine(iovec*& next, std::size_t& left) noexcept;
  static std::size_t Size(const iovec* pieces, std::size_t count) noexcept;
  static char LastByte(const iovec* pieces, std::size_t count) noexcept;

  OutputSink* sink_ = nullptr;
  std::string tail_;       // the rest of a line a failure cut
  bool midLine_ = false;   // the last byte out was not a line's end
  bool dropping_ = false;  // bytes lost with a failure ended inside a line
};

}  // namespace pellark
