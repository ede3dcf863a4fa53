#include "net/LineBuffer.h"

#include <algorithm>
#include <cstring>

namespace pellark {

bool LineBuffer::TakeLine(std::string& line) {
  const std::size_t from = std::max(scanPos_, readPos_);
  const void* lf =
      from < writePos_ ? std::memchr(data_.get() + from, '\n', writePos_ - from) : nullptr;
  if (lf == nullptr) {
    scanPos_ = writePos_;
    return false;
  }
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - data_.get());
  std::size_t length = end - readPos_;
  if (length > 0 && data_[end - 1] == '\r') --length;
  line.assign(data_.get() + readPos_, length);
  readPos_ = end + 1;
  scanPos_ = readPos_;
  if (readPos_ == writePos_) Clear();
  return true;
}

char* LineBuffer::Reserve(std::size_t count) {
  if (capacity_ - writePos_ >= count) return data_.get() + writePos_;
  const std::size_t pending = Pending();
  if (capacity_ - pending >= count) {
    // Enough room once the unread bytes move to the front.
    std::memmove(data_.get(), data_.get() + readPos_, pending);
  } else {
    const std::size_t capacity = std::max(2 * capacity_, pending + count);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (pending > 0) std::memcpy(grown.get(), data_.get() + readPos_, pending);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  scanPos_ -= std::min(scanPos_, readPos_);
  readPos_ = 0;
  writePos_ = pending;
  return data_.get() + writePos_;
}

void LineBuffer::Clear() noexcept {
  data_.reset();
  capacity_ = readPos_ = scanPos_ = writePos_ = 0;
}

}  // namespace pellark
