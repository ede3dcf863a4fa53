// TIdTlsSession: one TLS session (TLS 1.2 and 1.3 only) over a connected
// stream socket, server or client side.  The implementation lives in the
// TLS module (net/TlsModule.h), loaded only when TLS is used.
//
// Threading: a session is used by one thread at a time (the connection's
// own), always inside the connection's socket-call bracket, so its
// descriptor number is live for every call.  A receive waits in one recv
// at most (bounded by the socket's own receive time-out, the idle time-out;
// records already there are taken without waiting), a send is one send with
// MSG_NOSIGNAL (and MSG_MORE when asked), so a reply of WriteLine is one TLS
// record in one send.  A reply held that way is pushed before the
// session waits for the peer's bytes.  The handshake waits at most until its
// deadline, however the peer drips its bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace pellark {

class TIdTlsSession {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~TIdTlsSession() = default;

  // The handshake, finished by `deadline` (a client session's later
  // receives and sends are bound to it too): "" when it succeeded, else why
  // not ("the handshake timed out", "the certificate does not verify: ...",
  // "the handshake failed: ...").
  virtual std::string Handshake(Clock::time_point deadline) = 0;
  // Whether the peer presented a client certificate that verified.
  virtual bool PeerVerified() const noexcept = 0;

  // Application bytes into `buffer` (every whole record already received,
  // as far as they fit): the count; 0 at the peer's end, with its closing
  // alert or without; or -1 with `error` an error number, which the
  // connection judges as it judges a plain socket's (net/SocketResult.h), so
  // each must mean what it means there:
  //   EINTR         make the same call again: the socket call was
  //                 interrupted, or the library asks to be called again for
  //                 any reason of its own (a record without application
  //                 bytes, a partial write, a message of its protocol);
  //   EAGAIN        only when the socket's own call timed out (its receive
  //                 or send time-out, the idle time-out, passed with nothing
  //                 moved): the connection is then closed as idle;
  //   ECONNABORTED  a TLS failure that ends the session;
  //   any other     the socket's own error.
  virtual ssize_t Receive(char* buffer, std::size_t size, int& error) noexcept = 0;
  // Bytes received from the socket and not yet handed out, or the peer's
  // end already read (the next Receive returns it without a wait).
  virtual bool HasPending() const noexcept = 0;
  // Sends `size` bytes as one record (at most the record size: the count is
  // returned), `more` asking the kernel to hold them for the next send; -1
  // with `error` as for Receive.  After -1 the next Send is made with the
  // same bytes: a record begun is finished before another is made, so an
  // interrupted send loses and repeats nothing.
  virtual ssize_t Send(const char* bytes, std::size_t size, bool more, int& error) noexcept = 0;
  // Sends the closing alert (close_notify) if the socket takes it at once;
  // never waits.  Before the socket's sending direction is shut down.
  virtual void Close() noexcept = 0;
};

}  // namespace pellark
