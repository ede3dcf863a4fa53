// LineBuffer: pending input of a connection, handed out line by line.
//
// Bytes are appended at the write end (Reserve, then Commit) and complete
// lines taken from the read end.  A line ends at LF; one CR directly before
// the LF is dropped.  The search for LF resumes where the last one stopped
// (HasLine and TakeLine share it), unread bytes move to the front only when
// room runs out.  The first kInlineSize bytes of room live inside the buffer
// itself, so a short request needs no memory of its own; more room is taken
// from the heap (from the system directly once it is large, so that what a
// long line took goes back to the system when it is released) and released
// whenever the buffer drains, so an idle connection holds none.  When an
// InputBudget is given, the pending bytes beyond the first kInlineSize are
// charged to it (those fit the buffer itself, whatever storage it uses):
// what the input holds, not the room (the storage may be up to twice as
// large), taken as bytes are committed and given back, as lines are taken,
// at the next Reserve or when the buffer drains.  One atomic step
// per receive at most, none for a request that fits the inline room.
// Everything is linear in the bytes appended.
//
// Not thread-safe: one buffer belongs to one connection's own thread.
#pragma once

#include <cstddef>
#include <string>

namespace pellark {

class InputBudget;

class LineBuffer {
 public:
  // `budget` (optional) covers the memory beyond the inline room.
  explicit LineBuffer(InputBudget* budget = nullptr) noexcept : budget_(budget) {}
  ~LineBuffer() { Clear(); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // Moves the first complete line into `line` and returns true, or returns
  // false when no LF is pending.  `rawLength`, if given, receives the line's
  // length before the CR was dropped.
  bool TakeLine(std::string& line, std::size_t* rawLength = nullptr);
  // Whether a complete line is pending (TakeLine would return true).
  bool HasLine() noexcept { return FindLf() != kNone; }

  // Room inside the buffer itself.
  static constexpr std::size_t kInlineSize = 128;

  // Storage at least this large is mapped from the system directly.
  static constexpr std::size_t kMapThreshold = 64 * 1024;

  // Room for `count` bytes at the write end; valid until the next call.
  // Raises std::bad_alloc (never for count <= kInlineSize on a drained
  // buffer).
  char* Reserve(std::size_t count);
  // Appends `count` bytes written into the room that Reserve gave.  false
  // when the budget cannot cover them: the bytes are pending all the same,
  // and the caller drops the input (Clear).
  [[nodiscard]] bool Commit(std::size_t count) noexcept;

  // Bytes appended and not yet taken as lines.
  std::size_t Pending() const noexcept { return writePos_ - readPos_; }
  // Whether the buffer holds memory beyond its inline room (it has none
  // while drained).
  bool Allocated() const noexcept { return heap_.data != nullptr; }
  // Forgets every pending byte and releases the memory.
  void Clear() noexcept;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The index of the first pending LF, or kNone; moves scanPos_ on.
  std::size_t FindLf() noexcept;

  // Room beyond the inline one: from malloc, or mapped when large.
  struct Storage {
    char* data = nullptr;
    std::size_t size = 0;
  };
  static Storage Allocate(std::size_t size);
  static void Release(Storage storage) noexcept;
  // Gives the storage back, and what was charged to the budget.
  void ReleaseHeap() noexcept;

  char* Data() noexcept { return heap_.data != nullptr ? heap_.data : inline_; }
  // What the budget covers of `pending` bytes: those past the inline room.
  static constexpr std::size_t Chargeable(std::size_t pending) noexcept {
    return pending > kInlineSize ? pending - kInlineSize : 0;
  }

  InputBudget* const budget_;
  // [readPos_, writePos_) is pending; [readPos_, scanPos_) holds no LF.
  Storage heap_;  // no data: the room is inline_
  std::size_t capacity_ = kInlineSize;
  std::size_t readPos_ = 0;
  std::size_t scanPos_ = 0;
  std::size_t writePos_ = 0;
  std::size_t charged_ = 0;  // taken from the budget; 0 while inline
  char inline_[kInlineSize];
};

}  // namespace pellark
