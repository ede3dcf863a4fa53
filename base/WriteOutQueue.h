// WriteOutQueue: the write-outs of a stream shared under a lock, made after
// the lock.
//
// The lock's holder queues each full buffer instead of writing it; at a
// line's end it hands the queue to that line's turn, which its writer
// finishes after letting go of the lock, so the lock is held for copies of
// lines, not across a system call.  Two sides: one fills under the lock while
// a turn writes the other; a turn still out makes the next buffers queue
// behind it, and anything else that writes the stream out waits for it
// first, so the sink takes the bytes in the order they came.  A side grows
// while its turn is slow (a writer preempted before its write); only past
// kMaxQueued does the lock's holder wait for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/OutputWriter.h"

namespace pellark {

class WriteOutQueue {
 public:
  static constexpr std::size_t kMaxQueued = std::size_t{1} << 20;
  class Turn;

  WriteOutQueue() = default;
  // Waits for a turn still out.
  ~WriteOutQueue() { AwaitTurn(); }
  WriteOutQueue(const WriteOutQueue&) = delete;
  WriteOutQueue& operator=(const WriteOutQueue&) = delete;

  // Under the lock: queues `size` bytes for `descriptor`.  Past kMaxQueued
  // it first writes what is queued itself (after the turn out): 0, or the
  // errno of that write-out (the bytes are not queued then).  May raise
  // std::bad_alloc.
  int Queue(OutputWriter& writer, int descriptor, const char* bytes, std::size_t size);
  // Under the lock, at a line's end: hands what is queued to `turn`, unless
  // the turn before is still writing (then the next line's end does).
  void HandTo(Turn& turn, OutputWriter& writer, int descriptor) noexcept;
  // Under the lock: waits for the turn out, then writes what is queued:
  // 0, or the errno of the write-out (what was queued is gone either way).
  int WriteQueued(OutputWriter& writer, int descriptor) noexcept;
  // Waits until no turn is out.
  void AwaitTurn() const noexcept;

 private:
  // `filling_`, `handOff_` and the filling side belong to the lock's holder;
  // the other side belongs to its turn until `writing_` drops to 0.
  std::string sides_[2];
  int filling_ = 0;
  bool handOff_ = false;  // the filling side holds bytes for the next turn
  std::atomic<std::uint32_t> writing_{0};
};

// The write-out a line's writer takes under the lock and makes after it.
class WriteOutQueue::Turn {
 public:
  Turn() = default;
  // Finishes a turn still taken (only when unwinding), the error dropped.
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Writes the buffers taken and ends the turn; raises EInOutError as the
  // write-out would have under the lock.  Nothing taken: nothing to do.
  void Finish();

 private:
  friend class WriteOutQueue;
  WriteOutQueue* queue_ = nullptr;
  OutputWriter* writer_ = nullptr;
  int descriptor_ = -1;
  int side_ = 0;
};

}  // namespace pellark
