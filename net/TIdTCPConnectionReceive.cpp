// TIdTCPConnection's receiving side: ReadLine and the receives that fill
// its pending input, plain or through the TLS session, each result judged
// where the call is made (net/SocketResult.h).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/IdExceptions.h"
#include "net/SocketResult.h"
#include "net/TIdTCPConnection.h"
#include "net/TIdTCPConnectionCall.h"

namespace pellark {

namespace {
// The first receive of a connection with nothing pending asks for this much.
constexpr std::size_t kFirstReceive = 1024;
}  // namespace

TIdTCPConnection::Received TIdTCPConnection::WaitReadable(int descriptor) {
  PushHeld(descriptor);
  pollfd wait{descriptor, POLLIN, 0};
  const int ready = ::poll(&wait, 1, idleMs_ > 0 ? idleMs_ : -1);
  if (ready == 0) return Received::Idle;
  // Any other failure of the wait: the receive tells.
  return ready < 0 && errno == EINTR ? Received::Interrupted : Received::Bytes;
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

}  // namespace pellark
