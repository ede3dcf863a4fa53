#include "net/LineBuffer.h"

#include <algorithm>
#include <cstring>

namespace pellark {

std::size_t LineBuffer::FindLf() noexcept {
  char* data = Data();
  const void* lf =
      scanPos_ < writePos_ ? std::memchr(data + scanPos_, '\n', writePos_ - scanPos_) : nullptr;
  if (lf == nullptr) {
    scanPos_ = writePos_;
    return kNone;
  }
  scanPos_ = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
  return scanPos_;
}

bool LineBuffer::TakeLine(std::string& line) {
  const std::size_t end = FindLf();
  if (end == kNone) return false;
  const char* data = Data();
  std::size_t length = end - readPos_;
  if (length > 0 && data[end - 1] == '\r') --length;
  line.assign(data + readPos_, length);
  readPos_ = scanPos_ = end + 1;
  if (readPos_ == writePos_) Clear();
  return true;
}

char* LineBuffer::Reserve(std::size_t count) {
  if (capacity_ - writePos_ >= count) return Data() + writePos_;
  const std::size_t pending = Pending();
  if (capacity_ - pending >= count) {
    // Enough room once the unread bytes move to the front.
    std::memmove(Data(), Data() + readPos_, pending);
  } else {
    const std::size_t capacity = std::max(2 * capacity_, pending + count);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (pending > 0) std::memcpy(grown.get(), Data() + readPos_, pending);
    heap_ = std::move(grown);
    capacity_ = capacity;
  }
  scanPos_ -= readPos_;
  readPos_ = 0;
  writePos_ = pending;
  return Data() + writePos_;
}

void LineBuffer::Clear() noexcept {
  heap_.reset();
  capacity_ = kInlineSize;
  readPos_ = scanPos_ = writePos_ = 0;
}

}  // namespace pellark
