#include "net/TIdTCPConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "net/IdExceptions.h"
#include "net/SocketOps.h"
#include "net/SocketResult.h"
#include "net/TIdTCPConnectionCall.h"

namespace pellark {

namespace {
// Writes of at most this size are formed on the stack.
constexpr std::size_t kStackLine = 512;
}  // namespace

TIdTCPConnection::~TIdTCPConnection() {
  MutexLock lock(descriptorLock_);
  if (socket_) {
    ShutdownSending(socket_.Get());
    CloseDraining(socket_);
  }
  GiveSlot();
}

void TIdTCPConnection::HoldSlot(ConnectionSlots& slots) {
  MutexLock lock(descriptorLock_);
  slot_ = &slots;
}

void TIdTCPConnection::GiveSlot() {
  if (slot_ == nullptr) return;
  slot_->Give();
  slot_ = nullptr;
}

void TIdTCPConnection::Adopt(OwnedDescriptor socket, TIdListenerKind kind) {
  kind_ = kind;
  MutexLock lock(descriptorLock_);
  socket_ = std::move(socket);
  closed_ = false;
}

int TIdTCPConnection::EnterCall() {
  MutexLock lock(descriptorLock_);
  if (closed_ || !socket_) return -1;
  ownerInCall_ = true;
  return socket_.Get();
}

void TIdTCPConnection::LeaveCall() {
  MutexLock lock(descriptorLock_);
  ownerInCall_ = false;
  if (closeDeferred_) {
    // Shut down already by the closing thread; only the number is left.
    CloseDraining(socket_);
    closeDeferred_ = false;
  }
}

bool TIdTCPConnection::IsClosed() {
  MutexLock lock(descriptorLock_);
  return closed_ || !socket_;
}

void TIdTCPConnection::StopReading() {
  MutexLock lock(descriptorLock_);
  if (socket_ && !closed_) ShutdownReceiving(socket_.Get());
}

bool TIdTCPConnection::PeerIsLocal() {
  MutexLock lock(descriptorLock_);
  return socket_ && !closed_ && pellark::PeerIsLocal(socket_.Get(), kind_);
}

std::string TIdTCPConnection::PeerName() {
  MutexLock lock(descriptorLock_);
  return socket_ && !closed_ ? pellark::PeerName(socket_.Get()) : std::string();
}

bool TIdTCPConnection::StartTls(TIdTlsSession::Clock::time_point deadline) {
  tlsOwner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  bool done = false;
  {
    SocketCall call(*this);
    if (call) done = tls_->Handshake(deadline).empty();
  }
  if (done) return true;
  NoteClose(TIdCloseReason::Handshake);
  CloseConnection();
  return false;
}

void TIdTCPConnection::CloseConnection() {
  // The owner's close of a TLS session says so with its closing alert
  // (another thread may not touch the session).
  if (tls_ && tlsOwner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    SocketCall call(*this);
    if (call) tls_->Close();
  }
  MutexLock lock(descriptorLock_);
  if (!socket_) return;
  closed_ = true;
  GiveSlot();
  if (ownerInCall_) {
    if (!closeDeferred_) {
      ShutdownBoth(socket_.Get());
      closeDeferred_ = true;
    }
    return;
  }
  ShutdownSending(socket_.Get());
  CloseDraining(socket_);
}

bool TIdTCPConnection::IsOpen() {
  {
    MutexLock lock(descriptorLock_);
    if (!closed_ || !socket_) return static_cast<bool>(socket_);
  }
  CloseConnection();
  return false;  // CloseConnection on the owner's thread always closes
}

void TIdTCPConnection::PushHeld(int descriptor) noexcept {
  if (!replyHeld_) return;
  replyHeld_ = false;
  const int one = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void TIdTCPConnection::LetGo() noexcept {
  if (!replyHeld_) return;
  SocketCall call(*this);
  if (call) {
    PushHeld(call.Descriptor());
  } else {
    replyHeld_ = false;  // the close sent everything
  }
}

int TIdTCPConnection::WaitForRoom(int descriptor) noexcept {
  LetGo();
  // Inside the bracket: a close from another thread shuts the socket down,
  // which ends the wait (POLLHUP), and the number stays ours until then.
  SocketCall call(*this);
  if (!call) return ECONNABORTED;
  pollfd waits[2] = {{descriptor, POLLOUT, 0}, {call.Descriptor(), 0, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if ((waits[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return ECONNABORTED;
    return 0;
  }
}

void TIdTCPConnection::SetIdleTimeout(int milliseconds) {
  idleMs_ = milliseconds;
  MutexLock lock(descriptorLock_);
  if (!socket_ || milliseconds <= 0) return;
  // The idle connection's wait is its receive (ReceiveFirst): bounded there.
  // A send that makes no progress for as long (a client that sends and
  // stops reading) is bounded the same way.
  const timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(socket_.Get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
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

  // Replies of a pipelined batch: while another complete line is already
  // pending, the send passes MSG_MORE, so the kernel may gather the batch's
  // replies into full segments instead of one small segment per reply.
  // Bytes held that way go out with the next send without MSG_MORE, or at
  // LetGo (TCP_NODELAY set again, the kernel's way to push what it holds).
  // A send that has to wait for room in a full send buffer needs no push:
  // the kernel sends everything it holds before it sleeps there.
  // MSG_NOSIGNAL: a reset peer is an error number, never a SIGPIPE.
  // A Unix socket has no segments to gather: each send goes at once.
  const bool more = IsTcpKind(kind_) && pending_.HasLine();
  Sent outcome = Sent::Closed;
  int error = 0;
  {
    SocketCall call(*this);
    if (call) outcome = SendAll(call.Descriptor(), line, total, more, error);
  }
  switch (outcome) {
    case Sent::All:
      replyHeld_ = more;
      return;
    case Sent::Error:
      throw EIdSocketError(error);
    case Sent::Shut:
      NoteClose(TIdCloseReason::SocketError);
      CloseConnection();
      throw EIdSocketError(error);
    case Sent::Nothing:
      // Taken as the peer's end of the stream.
      NoteClose(TIdCloseReason::ClientEnded);
      CloseConnection();
      if (pending_.Pending() != 0) throw EIdSocketError(EBADF);
      throw EIdConnClosedGracefully();
    case Sent::Stalled:
      NoteClose(TIdCloseReason::IdleTimeout);
      break;
    case Sent::Closed:
      break;
  }
  // A closed connection sends nothing; a stalled one is closed as idle.
  CloseConnection();
  throw EIdConnClosedGracefully();
}

// Each result is judged where the call is made (net/SocketResult.h): an
// interrupted send is made again with the same bytes (over TLS the same
// record, as the session requires), so a signal or a stop and continue of
// the process never costs a byte; only the idle time-out's own clock ends
// the connection.
TIdTCPConnection::Sent TIdTCPConnection::SendAll(int descriptor, const char* line,
                                                 std::size_t total, bool more, int& error) {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  for (std::size_t sent = 0; sent < total;) {
    // Over TLS the line is one record (up to the record size).
    error = 0;
    const ssize_t n = tls_ ? tls_->Send(line + sent, total - sent, more, error)
                           : ::send(descriptor, line + sent, total - sent, flags);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      bytesSent_.Add(static_cast<std::uint64_t>(n));
      continue;
    }
    if (n == 0) return Sent::Nothing;
    if (!tls_) error = errno;
    // Every send of an idle-timed connection is bounded by SO_SNDTIMEO.
    switch (JudgeSocketError(error, idleMs_ > 0)) {
      case SocketResult::Interrupted:
        continue;
      case SocketResult::WouldBlock:
        WaitWritable(descriptor);
        continue;
      case SocketResult::TimedOut:
        return Sent::Stalled;
      case SocketResult::Shut:
        return Sent::Shut;
      case SocketResult::Reset:
      case SocketResult::Failed:
        return Sent::Error;
    }
  }
  return Sent::All;
}

void TIdTCPConnection::WaitWritable(int descriptor) noexcept {
  // A close from another thread shuts the socket down: the wait ends and
  // the next send reports it.
  pollfd wait{descriptor, POLLOUT, 0};
  while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace pellark
