// LineBuffer: a connection's pending input, appended at the write end
// (Reserve, Commit) and taken as lines ending at LF (one CR before it
// dropped), linear in the bytes appended.  Short input fits inline; a
// drained buffer holds no memory.  Bytes beyond the first 128 are charged
// to an optional InputBudget.  One connection's own thread only.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // Room inside the buffer itself: a connection's object fits a malloc size
  // class of 352 bytes with it.
  static constexpr std::size_t kInlineSize = 120;
  // Pending bytes free of the budget, whatever storage holds them.
  static constexpr std::size_t kFreeOfBudget = 128;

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
  bool Allocated() const noexcept { return heap_ != nullptr; }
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

  char* Data() noexcept { return heap_ != nullptr ? heap_ : inline_; }
  // What the budget covers of `pending` bytes: those past the free ones.
  static constexpr std::size_t Chargeable(std::size_t pending) noexcept {
    return pending > kFreeOfBudget ? pending - kFreeOfBudget : 0;
  }

  InputBudget* const budget_;
  // [readPos_, writePos_) is pending; [readPos_, scanPos_) holds no LF.
  // Indexes of 32 bits (a line is bounded far below) keep a connection's
  // object small: it is in memory for every idle connection.
  char* heap_ = nullptr;  // capacity_ bytes; none: the room is inline_
  std::uint32_t capacity_ = kInlineSize;
  std::uint32_t readPos_ = 0;
  std::uint32_t scanPos_ = 0;
  std::uint32_t writePos_ = 0;
  std::size_t charged_ = 0;  // taken from the budget; 0 while inline
  char inline_[kInlineSize];
};

}  // namespace pellark
