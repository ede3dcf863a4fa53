// SocketResult: what a failed socket call's error number means for a
// connection, in one place.  The plain and the TLS connection judge every
// receive and send by it where the call is made, and the peer thread's
// filter judges the errors that reach it by it too.
//
//   Interrupted  EINTR: a signal (or a stop and continue of the process)
//                cut the call short; the same call is made again, never
//                reported.
//   WouldBlock   EAGAIN: nothing could move.  For a call bounded by the
//                connection's idle time-out (SO_RCVTIMEO, SO_SNDTIMEO) that
//                time has passed (TimedOut); otherwise the caller waits for
//                readiness and calls again.
//   TimedOut     the idle time-out passed: the connection is closed as idle.
//   Shut         ESHUTDOWN: the connection is closed, the error raised.
//   Reset        ECONNRESET, ECONNABORTED (a TLS failure that ends the
//                session too): raised; the peer thread closes the
//                connection.
//   Failed       any other error: raised; the connection stays open.
#pragma once

#include <cerrno>

namespace pellark {

enum class SocketResult { Interrupted, WouldBlock, TimedOut, Shut, Reset, Failed };

// `timed`: the call was bounded by the idle time-out.
constexpr SocketResult JudgeSocketError(int error, bool timed = false) noexcept {
  switch (error) {
    case EINTR:
      return SocketResult::Interrupted;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return timed ? SocketResult::TimedOut : SocketResult::WouldBlock;
    case ESHUTDOWN:
      return SocketResult::Shut;
    case ECONNRESET:
    case ECONNABORTED:
      return SocketResult::Reset;
    default:
      return SocketResult::Failed;
  }
}

}  // namespace pellark
