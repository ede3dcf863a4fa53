#include "net/LineBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "net/InputBudget.h"

namespace pellark {

// The search for LF resumes where the last one stopped (HasLine and
// TakeLine share it), and unread bytes move to the front only when room
// runs out.  The first kInlineSize bytes of room live inside the buffer, so
// a short request needs no memory of its own; more comes from the heap
// (from the system directly once large, so that what a long line took goes
// back to the system) and is released whenever the buffer drains, so an
// idle connection holds none.
std::size_t LineBuffer::FindLf() noexcept {
  char* data = Data();
  const void* lf =
      scanPos_ < writePos_ ? std::memchr(data + scanPos_, '\n', writePos_ - scanPos_) : nullptr;
  if (lf == nullptr) {
    scanPos_ = writePos_;
    return kNone;
  }
  scanPos_ = static_cast<std::uint32_t>(static_cast<const char*>(lf) - data);
  return scanPos_;
}

bool LineBuffer::TakeLine(std::string& line, std::size_t* rawLength) {
  const std::size_t end = FindLf();
  if (end == kNone) return false;
  const char* data = Data();
  std::size_t length = end - readPos_;
  if (rawLength != nullptr) *rawLength = length;
  if (length > 0 && data[end - 1] == '\r') --length;
  line.assign(data + readPos_, length);
  readPos_ = scanPos_ = static_cast<std::uint32_t>(end + 1);
  if (readPos_ == writePos_) Clear();
  return true;
}

LineBuffer::Storage LineBuffer::Allocate(std::size_t size) {
  void* data = nullptr;
  if (size >= kMapThreshold) {
    data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) data = nullptr;
  } else {
    data = std::malloc(size);
  }
  if (data == nullptr) throw std::bad_alloc();
  return Storage{static_cast<char*>(data), size};
}

void LineBuffer::Release(Storage storage) noexcept {
  if (storage.data == nullptr) return;
  // Must choose by the same threshold as Allocate, so a Storage has to keep the size it was
  // allocated with.
  if (storage.size >= kMapThreshold) {
    ::munmap(storage.data, storage.size);
  } else {
    std::free(storage.data);
  }
}

// The budget is charged with what the input holds beyond the first
// kFreeOfBudget bytes (about what the buffer itself holds, whatever storage
// it uses), not the room (up to twice as large): taken as bytes are
// committed, given back as lines are taken at the next Reserve or when the
// buffer drains.  One atomic step per receive at most, none for a short
// request.
bool LineBuffer::Commit(std::size_t count) noexcept {
  writePos_ += static_cast<std::uint32_t>(count);  // within the room Reserve gave
  if (budget_ == nullptr || heap_ == nullptr) return true;
  const std::size_t due = Chargeable(Pending());
  if (due <= charged_) return true;
  if (!budget_->Take(due - charged_)) return false;
  charged_ = due;
  return true;
}

char* LineBuffer::Reserve(std::size_t count) {
  const std::size_t pending = Pending();
  if (charged_ > Chargeable(pending)) {
    // Lines taken since the last receive: their bytes go back now, once.
    budget_->Give(charged_ - Chargeable(pending));
    charged_ = Chargeable(pending);
  }
  if (capacity_ - writePos_ >= count) return Data() + writePos_;
  if (capacity_ - pending >= count) {
    // Enough room once the unread bytes move to the front.
    std::memmove(Data(), Data() + readPos_, pending);
  } else {
    const std::size_t capacity = std::max(std::size_t{2} * capacity_, pending + count);
    if (capacity > UINT32_MAX) throw std::bad_alloc();
    const Storage grown = Allocate(capacity);
    if (pending > 0) std::memcpy(grown.data, Data() + readPos_, pending);
    Release(Storage{heap_, capacity_});  // the pending bytes stay charged: they moved
    heap_ = grown.data;
    capacity_ = static_cast<std::uint32_t>(capacity);
  }
  scanPos_ -= readPos_;
  readPos_ = 0;
  writePos_ = static_cast<std::uint32_t>(pending);
  return Data() + writePos_;
}

void LineBuffer::ReleaseHeap() noexcept {
  if (heap_ == nullptr) return;
  if (charged_ > 0) budget_->Give(charged_);
  charged_ = 0;
  Release(Storage{heap_, capacity_});
  heap_ = nullptr;
}

void LineBuffer::Clear() noexcept {
  ReleaseHeap();
  capacity_ = kInlineSize;
  readPos_ = scanPos_ = writePos_ = 0;
}

}  // namespace pellark
