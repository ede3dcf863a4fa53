// LineBuffer: pending input of a connection, handed out line by line.
//
// Bytes are appended at the write end (Reserve, then Commit) and complete
// lines taken from the read end.  A line ends at LF; one CR directly before
// the LF is dropped.  The search for LF resumes where the last one stopped,
// unread bytes move to the front only when room runs out, and the memory is
// released whenever the buffer drains, so an idle connection holds none.
// Everything is linear in the bytes appended.
//
// Not thread-safe: one buffer belongs to one connection's own thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace pellark {

class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // Moves the first complete line into `line` and returns true, or returns
  // false when no LF is pending.
  bool TakeLine(std::string& line);

  // Room for `count` bytes at the write end; valid until the next call.
  char* Reserve(std::size_t count);
  // Appends `count` bytes written into the room that Reserve gave.
  void Commit(std::size_t count) noexcept { writePos_ += count; }

  // Bytes appended and not yet taken as lines.
  std::size_t Pending() const noexcept { return writePos_ - readPos_; }
  // Forgets every pending byte and releases the memory.
  void Clear() noexcept;

 private:
  // [readPos_, writePos_) is pending; [readPos_, scanPos_) holds no LF.
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t readPos_ = 0;
  std::size_t scanPos_ = 0;
  std::size_t writePos_ = 0;
};

}  // namespace pellark
