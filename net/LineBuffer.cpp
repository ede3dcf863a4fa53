#include "net/LineBuffer.h"

#include <algorithm>
#include <cstring>

namespace pellark {

std::size_t LineBuffer::FindLf() noexcept {
  const void* lf = scanPos_ < writePos_
                       ? std::memchr(data_.get() + scanPos_, '\n', writePos_ - scanPos_)
                       : nullptr;
  if (lf == nullptr) {
    scanPos_ = writePos_;
    return kNone;
  }
  scanPos_ = static_cast<std::size_t>(static_cast<const char*>(lf) - data_.get());
  return scanPos_;
}

bool LineBuffer::TakeLine(std::string& line) {
  const std::size_t end = FindLf();
  if (end == kNone) return false;
  std::size_t length = end - readPos_;
  if (length > 0 && data_[end - 1] == '\r') --length;
  line.assign(data_.get() + readPos_, length);
  readPos_ = scanPos_ = end + 1;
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
  scanPos_ -= readPos_;
  readPos_ = 0;
  writePos_ = pending;
  return data_.get() + writePos_;
}

void LineBuffer::Clear() noexcept {
  data_.reset();
  capacity_ = readPos_ = scanPos_ = writePos_ = 0;
}

}  // namespace pellark
