#include "base/WriteOutQueue.h"

#include "base/EInOutError.h"

namespace pellark {

int WriteOutQueue::Queue(OutputWriter& writer, int descriptor, const char* bytes,
                         std::size_t size) {
  // The turn ahead is stuck: this side goes now, in order after it.  A
  // failed write-out ends the text: these bytes are lost with it.
  if (sides_[filling_].size() >= kMaxQueued) {
    if (const int error = WriteQueued(writer, descriptor); error != 0) return error;
  }
  sides_[filling_].append(bytes, size);  // capacity is kept
  handOff_ = true;
  return 0;
}

void WriteOutQueue::HandTo(Turn& turn, OutputWriter& writer, int descriptor) noexcept {
  if (!handOff_ || writing_.load(std::memory_order_acquire) != 0) return;
  handOff_ = false;
  writing_.store(1, std::memory_order_relaxed);
  turn.queue_ = this;
  turn.writer_ = &writer;
  turn.descriptor_ = descriptor;
  turn.side_ = filling_;
  filling_ ^= 1;  // emptied by the turn before, as `writing_` says
}

void WriteOutQueue::AwaitTurn() const noexcept {
  for (std::uint32_t seen = writing_.load(std::memory_order_acquire); seen != 0;
       seen = writing_.load(std::memory_order_acquire)) {
    writing_.wait(seen, std::memory_order_acquire);
  }
}

int WriteOutQueue::WriteQueued(OutputWriter& writer, int descriptor) noexcept {
  AwaitTurn();
  std::string& side = sides_[filling_];
  const int error = side.empty() ? 0 : writer.Write(descriptor, side.data(), side.size());
  side.clear();
  handOff_ = false;
  return error;
}

WriteOutQueue::Turn::~Turn() {
  try {
    Finish();
  } catch (const EInOutError&) {
    // Unwinding already: the turn ends, the error is dropped.
  }
}

void WriteOutQueue::Turn::Finish() {
  if (queue_ == nullptr) return;
  std::string& side = queue_->sides_[side_];
  const int error = writer_->Write(descriptor_, side.data(), side.size());
  side.clear();
  queue_->writing_.store(0, std::memory_order_release);
  queue_->writing_.notify_all();
  queue_ = nullptr;
  if (error != 0) throw EInOutError(error);
}

}  // namespace pellark
