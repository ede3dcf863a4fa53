#include "base/OutputWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/Wait.h"

namespace pellark {

namespace {
constexpr char kLineFeed = '\n';

// Moves `next` and `left` past the `done` bytes a write took (a piece cut
// part-way keeps its rest), adding to `lines` (when given) each piece
// `lineEnd` passed whole; the last byte out.
char MovePast(std::size_t done, iovec*& next, std::size_t& left, const char* lineEnd,
              std::size_t* lines) noexcept {
  char out = '\n';
  for (; left > 0 && done >= next->iov_len; ++next, --left) {
    done -= next->iov_len;
    if (next->iov_len > 0) out = static_cast<const char*>(next->iov_base)[next->iov_len - 1];
    if (lines != nullptr && next->iov_base == lineEnd) ++*lines;
  }
  if (left > 0 && done > 0) {
    out = static_cast<const char*>(next->iov_base)[done - 1];
    next->iov_base = static_cast<char*>(next->iov_base) + done;
    next->iov_len -= done;
  }
  return out;
}
}  // namespace

int OutputWriter::Write(int descriptor, const char* bytes, std::size_t size,
                        const Deadline* by) noexcept {
  if (size == 0 && tail_.empty()) return 0;
  iovec pieces[2] = {{}, {const_cast<char*>(bytes), size}};
  return Put(descriptor, pieces, 2, nullptr, nullptr, true, by);
}

int OutputWriter::OpenWithoutWaiting(int standard, OwnedDescriptor& own) {
  WriteAsItIs();
  own.Close();
  if (!MayWait(standard)) return standard;
  const std::string path = "/proc/self/fd/" + std::to_string(standard);
  const int opened = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (opened >= 0) {
    own = OwnedDescriptor(opened);
    return opened;
  }
  if (IsSocket(standard)) {
    socket_ = true;
  } else {
    checksRoom_ = (::fcntl(standard, F_GETFL) & O_NONBLOCK) == 0;
  }
  return standard;
}

int OutputWriter::WriteLines(int descriptor, const std::string_view* lines, std::size_t count,
                             std::size_t& out, bool& cut) noexcept {
  out = 0;
  cut = false;
  do {  // once at least: the rest of a cut line goes even with no line
    // Slot 0 is the kept rest of a cut line, if any; then each line and its LF.
    iovec pieces[1 + 2 * kLinesTogether];
    const std::size_t lineCount = std::min(count - out, kLinesTogether);
    // (A sink that blocks is begun only with room: as many lines as a pipe
    // takes whole in one write, which the callers keep to.)
    for (std::size_t i = 0; i < lineCount; ++i) {
      pieces[1 + 2 * i] = iovec{const_cast<char*>(lines[out + i].data()), lines[out + i].size()};
      pieces[2 + 2 * i] = iovec{const_cast<char*>(&kLineFeed), 1};
    }
    std::size_t whole = 0;
    const int error =
        Put(descriptor, pieces, 1 + 2 * lineCount, &kLineFeed, &whole, false, nullptr);
    out += whole;
    if (error != 0) {
      cut = cutNew_;
      return error;
    }
  } while (out < count);
  return 0;
}

int OutputWriter::Put(int descriptor, iovec* pieces, std::size_t count, const char* lineEnd,
                      std::size_t* lines, bool waits, const Deadline* by) noexcept {
  iovec* next = pieces + 1;
  std::size_t left = count - 1;
  if (dropping_) SkipLostLine(next, left);
  const iovec* rest = nullptr;  // the kept rest's piece, while it is not out
  if (!tail_.empty()) {
    --next;  // the slot before the first piece left: slot 0 at the latest
    *next = iovec{tail_.data(), tail_.size()};
    rest = next;
    ++left;
  }
  cutNew_ = false;
  if (Size(next, left) == 0) return 0;  // what was left belonged to a lost line
  const char last = LastByte(next, left);
  bool begun = false;  // a byte of this write-out is out
  while (left > 0) {
    const bool room = !checksRoom_ || sink_ != nullptr || !WouldWaitNow(descriptor);
    const ssize_t n = room ? WriteOnce(descriptor, next, left) : (errno = EAGAIN, -1);
    if (n <= 0) {
      int error = n == 0 ? EIO : errno;  // no sink takes nothing of something
      if (error == EWOULDBLOCK) error = EAGAIN;
      if (error == EAGAIN && waits) {
        // A signal ends the wait (EINTR), begun or not: the rest is kept.
        error = AwaitRoom(descriptor, by);
        if (error == 0) continue;
      } else if (error == EINTR && begun) {
        continue;  // the write itself: a begun write-out is finished
      }
      // Mid-line, the rest of the cut line is kept for the next write-out;
      // at a line's start, what is not out is lost, line by line: when the
      // lost bytes end inside a line, the rest of that line is dropped from
      // what comes next.
      const std::size_t remaining = Size(next, left);
      cutNew_ = midLine_ && next != rest;
      if (midLine_) {
        KeepCutLine(next, left);
      } else {
        tail_.clear();  // none, or out to its end
      }
      dropping_ = remaining > tail_.size() && last != '\n';
      return error;
    }
    begun = true;
    midLine_ = MovePast(static_cast<std::size_t>(n), next, left, lineEnd, lines) != '\n';
  }
  tail_.clear();
  return 0;
}

void OutputWriter::SkipLostLine(iovec*& next, std::size_t& left) noexcept {
  for (; left > 0; ++next, --left) {
    const char* bytes = static_cast<const char*>(next->iov_base);
    const auto* end = static_cast<const char*>(std::memchr(bytes, '\n', next->iov_len));
    if (end != nullptr) {
      const auto skipped = static_cast<std::size_t>(end - bytes) + 1;
      next->iov_base = const_cast<char*>(bytes + skipped);
      next->iov_len -= skipped;
      dropping_ = false;
      return;
    }
  }
}

std::size_t OutputWriter::Size(const iovec* pieces, std::size_t count) noexcept {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += pieces[i].iov_len;
  return size;
}

char OutputWriter::LastByte(const iovec* pieces, std::size_t count) noexcept {
  for (std::size_t i = count; i > 0; --i) {
    if (pieces[i - 1].iov_len > 0) {
      return static_cast<const char*>(pieces[i - 1].iov_base)[pieces[i - 1].iov_len - 1];
    }
  }
  return '\n';
}

ssize_t OutputWriter::WriteOnce(int descriptor, const iovec* pieces, std::size_t count) noexcept {
  const int pieceCount = static_cast<int>(std::min<std::size_t>(count, IOV_MAX));
  if (sink_ != nullptr) return sink_->Write(pieces, pieceCount);
  if (socket_) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<std::size_t>(pieceCount);
    return ::sendmsg(descriptor, &message, MSG_DONTWAIT);
  }
  if (pieceCount == 1) return ::write(descriptor, pieces->iov_base, pieces->iov_len);
  return ::writev(descriptor, pieces, pieceCount);
}

int OutputWriter::AwaitRoom(int descriptor, const Deadline* by) noexcept {
  if (sink_ != nullptr) return sink_->AwaitRoom();
  // Readiness, an error or a hang-up all end the wait: the write tells which.
  return WaitForRoom(descriptor, by);
}

void OutputWriter::KeepCutLine(const iovec* pieces, std::size_t count) noexcept {
  std::string kept;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      const char* bytes = static_cast<const char*>(pieces[i].iov_base);
      const auto* end = static_cast<const char*>(std::memchr(bytes, '\n', pieces[i].iov_len));
      if (end != nullptr) {
        kept.append(bytes, static_cast<std::size_t>(end - bytes) + 1);
        break;
      }
      kept.append(bytes, pieces[i].iov_len);
    }
  } catch (...) {
    kept.clear();  // no memory for it: the line stays cut
  }
  tail_.swap(kept);  // `pieces` may have pointed into the old rest
}

bool OutputWriter::MayWait(int descriptor) noexcept {
  struct stat sink {};
  if (::fstat(descriptor, &sink) != 0) return true;
  if (S_ISREG(sink.st_mode) || S_ISBLK(sink.st_mode)) return false;
  if (S_ISCHR(sink.st_mode)) return ::isatty(descriptor) != 0;
  return true;
}

bool OutputWriter::IsSocket(int descriptor) noexcept {
  struct stat sink {};
  return ::fstat(descriptor, &sink) == 0 && S_ISSOCK(sink.st_mode);
}

bool OutputWriter::WouldWaitNow(int descriptor) noexcept {
  pollfd sink{descriptor, POLLOUT, 0};
  return ::poll(&sink, 1, 0) != 1 || (sink.revents & (POLLOUT | POLLERR | POLLHUP)) == 0;
}

bool OutputWriter::IsNullDevice(int descriptor) noexcept {
  struct stat sink {};
  return ::fstat(descriptor, &sink) == 0 && S_ISCHR(sink.st_mode) && sink.st_rdev == makedev(1, 3);
}

}  // namespace pellark
