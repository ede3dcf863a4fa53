#include "net/TIdTCPConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/IdExceptions.h"

namespace pellark {

namespace {

// Writes of at most this size are formed on the stack.
constexpr std::size_t kStackLine = 512;
// Bytes read and dropped before a close, at most (see CloseDescriptor).
constexpr std::size_t kMaxDrain = 256 * 1024;

// Closes a socket whose sending direction is already shut down.  Bytes the
// peer sent that nobody will read are read and dropped first: closing a TCP
// socket with unread input makes the kernel answer with a reset instead of
// the end of the stream, and the peer could lose replies still on their way
// to it.  Bounded, and it never waits.
void CloseDescriptor(int descriptor) {
  char scratch[4096];
  for (std::size_t drained = 0; drained < kMaxDrain;) {
    const ssize_t n = ::recv(descriptor, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(descriptor);
}

}  // namespace

TIdTCPConnection::~TIdTCPConnection() {
  MutexLock lock(descriptorLock_);
  if (descriptor_ >= 0) {
    ::shutdown(descriptor_, SHUT_WR);
    CloseDescriptor(descriptor_);
  }
}

void TIdTCPConnection::Adopt(int descriptor) {
  MutexLock lock(descriptorLock_);
  descriptor_ = descriptor;
  closed_ = false;
}

int TIdTCPConnection::EnterCall() {
  MutexLock lock(descriptorLock_);
  if (closed_ || descriptor_ < 0) return -1;
  ownerInCall_ = true;
  return descriptor_;
}

void TIdTCPConnection::LeaveCall() {
  MutexLock lock(descriptorLock_);
  ownerInCall_ = false;
  if (closeDeferred_) {
    // Shut down already by the closing thread; only the number is left.
    CloseDescriptor(descriptor_);
    descriptor_ = -1;
    closeDeferred_ = false;
  }
}

bool TIdTCPConnection::IsClosed() {
  MutexLock lock(descriptorLock_);
  return closed_ || descriptor_ < 0;
}

void TIdTCPConnection::SetClosedFlag() {
  MutexLock lock(descriptorLock_);
  closed_ = true;
}

void TIdTCPConnection::CloseConnection() {
  MutexLock lock(descriptorLock_);
  if (descriptor_ < 0) return;
  closed_ = true;
  if (ownerInCall_) {
    if (!closeDeferred_) {
      ::shutdown(descriptor_, SHUT_RDWR);
      closeDeferred_ = true;
    }
    return;
  }
  ::shutdown(descriptor_, SHUT_WR);
  CloseDescriptor(descriptor_);
  descriptor_ = -1;
}

bool TIdTCPConnection::IsOpen() {
  {
    MutexLock lock(descriptorLock_);
    if (!closed_ || descriptor_ < 0) return descriptor_ >= 0;
  }
  CloseConnection();
  MutexLock lock(descriptorLock_);
  return descriptor_ >= 0;
}

std::string TIdTCPConnection::ReadLine() {
  std::string line;
  for (;;) {
    if (pending_.TakeLine(line)) return line;
    if (IsClosed()) {
      CloseConnection();
      throw EIdConnClosedGracefully();
    }
    if (PendingInput() > maxLineLength_) {
      // A line past the bound: end the connection as if the peer had.
      SetClosedFlag();
      CloseConnection();
      pending_.Clear();
      return line;
    }
    const int descriptor = EnterCall();
    if (descriptor < 0) continue;  // closed meanwhile: step 2 above decides
    char* space = pending_.Reserve(RecvBufferSize);
    // Bytes that are already there are taken at once: on a readable socket
    // the wait below would return at once anyway, and under load this saves
    // one system call per receive.
    ssize_t received = ::recv(descriptor, space, RecvBufferSize, MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{descriptor, POLLIN, 0};
      if (::poll(&wait, 1, -1) <= 0) {
        LeaveCall();
        return line;  // interrupted: the pending input stays
      }
      received = ::recv(descriptor, space, RecvBufferSize, 0);
    }
    const int error = errno;
    LeaveCall();
    if (received > 0) {
      pending_.Commit(static_cast<std::size_t>(received));
      continue;
    }
    if (received == 0) {
      SetClosedFlag();
      CloseConnection();
      if (PendingInput() == 0) throw EIdConnClosedGracefully();
      return line;
    }
    if (error == ESHUTDOWN) {
      CloseConnection();
      if (PendingInput() == 0) throw EIdSocketError(error);
      return line;
    }
    throw EIdSocketError(error);
  }
}

void TIdTCPConnection::WriteLine(std::string_view text) {
  char small[kStackLine];
  std::string large;
  const std::size_t total = text.size() + 2;
  char* line = small;
  if (total > sizeof small) {
    large.resize(total);
    line = large.data();
  }
  std::memcpy(line, text.data(), text.size());
  line[text.size()] = '\r';
  line[text.size() + 1] = '\n';

  // A closed connection sends nothing (EnterCall checks it).
  const int descriptor = EnterCall();
  if (descriptor < 0) {
    CloseConnection();
    throw EIdConnClosedGracefully();
  }
  std::size_t sent = 0;
  while (sent < total) {
    const ssize_t n = ::send(descriptor, line + sent, total - sent, 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int error = errno;
    LeaveCall();
    if (n == 0) {
      SetClosedFlag();
      CloseConnection();
      if (PendingInput() == 0) throw EIdConnClosedGracefully();
      throw EIdSocketError(EBADF);
    }
    if (error == ESHUTDOWN) CloseConnection();
    throw EIdSocketError(error);
  }
  LeaveCall();
}

}  // namespace pellark
