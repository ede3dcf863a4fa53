#include "net/TIdTCPConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/IdExceptions.h"
#include "net/SocketOps.h"
#include "net/SocketResult.h"

namespace pellark {

namespace {

// Writes of at most this size are formed on the stack.
constexpr std::size_t kStackLine = 512;
// The first receive of a connection with nothing pending asks for this much.
constexpr std::size_t kFirstReceive = 1024;

}  // namespace

// The owner's bracket around its socket calls.  The descriptor and the
// closed flag change together under descriptorLock_, and the number is
// released only when no call of the owner can still be using it: a close
// while the owner is outside a bracket closes at once; one while it is inside
// shuts the socket down in both directions (that wakes a waiting poll, recv
// or send, and the peer reads the end of the stream after every byte already
// sent) and leaves the close() of the number to the bracket's end.  So no
// socket call is ever made with a number that may belong to another
// connection by then.  Empty (and false) when the connection was closed
// already.
class TIdTCPConnection::SocketCall {
 public:
  explicit SocketCall(TIdTCPConnection& connection)
      : connection_(connection), descriptor_(connection.EnterCall()) {}
  ~SocketCall() {
    if (descriptor_ >= 0) connection_.LeaveCall();
  }
  SocketCall(const SocketCall&) = delete;
  SocketCall& operator=(const SocketCall&) = delete;

  explicit operator bool() const noexcept { return descriptor_ >= 0; }
  int Descriptor() const noexcept { return descriptor_; }

 private:
  TIdTCPConnection& connection_;
  const int descriptor_;
};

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

TIdTCPConnection::Received TIdTCPConnection::WaitReadable(int descriptor) {
  PushHeld(descriptor);
  pollfd wait{descriptor, POLLIN, 0};
  const int ready = ::poll(&wait, 1, idleMs_ > 0 ? idleMs_ : -1);
  if (ready == 0) return Received::Idle;
  // Any other failure of the wait: the receive tells.
  return ready < 0 && errno == EINTR ? Received::Interrupted : Received::Bytes;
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

TIdTCPConnection::Received TIdTCPConnection::ReceiveOnce(int& error) {
  if (pending_.Pending() == 0) return ReceiveFirst(error);
  // Room in step with what is pending: a line arriving in small pieces keeps
  // a small buffer, a long one grows it geometrically up to one full receive.
  const std::size_t room = std::clamp(pending_.Pending(), LineBuffer::kInlineSize, RecvBufferSize);
  char* space = pending_.Reserve(room);  // outside the bracket: it may raise
  SocketCall call(*this);
  if (!call) return Received::Retry;
  if (tls_) {
    // The session's receive waits itself (bounded by the idle time-out).
    if (!tls_->HasPending()) PushHeld(call.Descriptor());
    const ssize_t got = tls_->Receive(space, room, error);
    return Outcome(got, error);
  }
  // Bytes that are already there are taken without a wait: under load this
  // saves a system call per receive.
  ssize_t received = ::recv(call.Descriptor(), space, room, MSG_DONTWAIT);
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    const Received waited = WaitReadable(call.Descriptor());
    if (waited != Received::Bytes) return waited;
    received = ::recv(call.Descriptor(), space, room, 0);
  }
  return Outcome(received, error);
}

TIdTCPConnection::Received TIdTCPConnection::ReceiveFirst(int& error) {
  // While nothing is pending the connection holds no receive buffer, and
  // larger room is reserved in step with what is pending (ReceiveOnce).
  // Nothing is pending, so this is where an idle connection waits: the
  // receive itself is the wait, into a small buffer on the stack (its page
  // is touched only once bytes arrive).  A waiting connection holds no
  // receive buffer, the usual request costs one system call, and a short
  // one lands in the line buffer's inline room without any allocation.
  char first[kFirstReceive];
  ssize_t received = 0;
  {
    SocketCall call(*this);
    if (!call) return Received::Retry;
    PushHeld(call.Descriptor());
    if (tls_) {
      // The wait is a peek at the socket, not the session's receive: the
      // session takes its record buffer (the size of a whole record) only
      // once bytes are there, so an idle connection holds none.
      if (!tls_->HasPending()) {
        char peeked = 0;
        received = ::recv(call.Descriptor(), &peeked, 1, MSG_PEEK);
        if (received <= 0) {
          error = errno;
          return Outcome(received, error);
        }
      }
      received = tls_->Receive(first, sizeof first, error);
    } else {
      received = ::recv(call.Descriptor(), first, sizeof first, 0);
      error = errno;
    }
  }
  if (received <= 0) return Outcome(received, error);
  const auto count = static_cast<std::size_t>(received);
  bytesReceived_.Add(count);
  std::memcpy(pending_.Reserve(count), first, count);
  return pending_.Commit(count) ? Received::Bytes : Received::OverBudget;
}

TIdTCPConnection::Received TIdTCPConnection::Outcome(ssize_t received, int& error) noexcept {
  if (received > 0) {
    bytesReceived_.Add(static_cast<std::uint64_t>(received));
    return pending_.Commit(static_cast<std::size_t>(received)) ? Received::Bytes
                                                               : Received::OverBudget;
  }
  if (received == 0) return Received::End;
  if (error == 0) error = errno;
  // Every receive of an idle-timed connection is bounded by SO_RCVTIMEO.
  switch (JudgeSocketError(error, idleMs_ > 0)) {
    case SocketResult::Interrupted:
      return Received::Interrupted;
    case SocketResult::WouldBlock:
      return Received::Retry;
    case SocketResult::TimedOut:
      return Received::Idle;
    case SocketResult::Shut:
      return Received::Shut;
    case SocketResult::Reset:
    case SocketResult::Failed:
      break;
  }
  return Received::Error;
}

std::string TIdTCPConnection::DropOverlongInput(TIdCloseReason reason) {
  // Past the line bound, or past what all connections together may hold:
  // end the connection as if the peer had, and let go of its memory.
  NoteClose(reason);
  CloseConnection();
  pending_.Clear();
  return std::string();
}

// Pending input is a LineBuffer: lines are handed out without copying the
// rest forward, and the search for LF resumes where it stopped, so a long
// line arriving in small pieces costs O(n).
std::string TIdTCPConnection::ReadLine() {
  std::string line;
  lineRead_ = false;
  for (;;) {
    std::size_t length = 0;
    if (pending_.TakeLine(line, &length)) {
      // The bound holds for every line, however its bytes were received.
      if (length > maxLineLength_) return DropOverlongInput(TIdCloseReason::LineBound);
      lineRead_ = true;
      return line;
    }
    if (IsClosed()) {
      CloseConnection();
      throw EIdConnClosedGracefully();
    }
    if (pending_.Pending() > maxLineLength_) return DropOverlongInput(TIdCloseReason::LineBound);
    int error = 0;
    switch (ReceiveOnce(error)) {
      case Received::Bytes:
      case Received::Retry:        // closed meanwhile: the check above decides
      case Received::Interrupted:  // a signal: no line came, wait again
        continue;
      case Received::OverBudget:
        return DropOverlongInput(TIdCloseReason::InputBudget);
      case Received::Idle:
        return DropOverlongInput(TIdCloseReason::IdleTimeout);
      case Received::End:
        NoteClose(TIdCloseReason::ClientEnded);
        CloseConnection();
        if (pending_.Pending() == 0) throw EIdConnClosedGracefully();
        return line;  // the incomplete line is dropped with the connection
      case Received::Shut:
        NoteClose(TIdCloseReason::SocketError);
        CloseConnection();
        if (pending_.Pending() == 0) throw EIdSocketError(error);
        return line;
      case Received::Error:
        throw EIdSocketError(error);
    }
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
