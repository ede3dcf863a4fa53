// TIdTCPConnection: one connected stream socket (TCP or Unix) read as LF
// lines and written as CR LF lines, one send each; every receive and send of
// a connection is made here.  ReadLine, WriteLine, LetGo and IsOpen are the
// owner thread's; CloseConnection (and the calls that say so) may come from
// any thread, also while the owner waits.  No reply is held while it waits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/Console.h"
#include "base/Mutex.h"
#include "base/OwnedDescriptor.h"
#include "net/ConnectionSlots.h"
#include "net/InputBudget.h"
#include "net/LineBuffer.h"
#include "net/ListenerKind.h"
#include "net/ServerCounts.h"
#include "net/TIdTlsSession.h"

namespace pellark {

class TIdTCPConnection : public RoomWait {
 public:
  // The most bytes one receive asks for.
  static constexpr std::size_t RecvBufferSize = 32768;
  // No line may be longer than this (counted before the LF, a CR included):
  // a longer one, or pending input without an LF past it, closes the
  // connection from this side, as the end of the peer's stream would.
  static constexpr std::size_t kMaxLineLength = std::size_t{1} << 20;

  // Takes ownership of `descriptor`, a connected stream socket (or -1).
  // `maxLineLength` is the bound above (smaller ones serve the fuzzer).
  // `budget` (optional, outliving the connection) covers the memory of the
  // pending input beyond a small inline room: a growth it refuses closes the
  // connection as the line bound does.
  explicit TIdTCPConnection(int descriptor = -1, std::size_t maxLineLength = kMaxLineLength,
                            InputBudget* budget = nullptr) noexcept
      : socket_(descriptor), pending_(budget), maxLineLength_(maxLineLength) {}
  // Closes a descriptor still held, as CloseConnection does.
  virtual ~TIdTCPConnection();

  TIdTCPConnection(const TIdTCPConnection&) = delete;
  TIdTCPConnection& operator=(const TIdTCPConnection&) = delete;

  // The next line, without its LF and without one CR directly before the LF.
  // A complete line already pending is returned without any socket call.
  // Waits without a time limit (a signal that interrupts the wait is no
  // line: it waits again); returns "" when the peer ends its stream (or the
  // line bound is passed) while an incomplete line is pending.  Raises EIdConnClosedGracefully on a
  // closed connection with no complete line, EIdSocketError on a receive
  // error (the connection stays open), std::bad_alloc when no receive
  // buffer can be had.
  std::string ReadLine();
  // Whether the last ReadLine returned a line read from the peer, rather
  // than "" for input dropped or a wait cut short.  Owner thread.
  bool LineRead() const noexcept { return lineRead_; }

  // Sends `text` + CR LF as one send request (continued only after a partial
  // send).  Raises EIdConnClosedGracefully on a closed connection (nothing is
  // sent), or when the idle time-out passes with nothing sent (the
  // connection is closed then), and EIdSocketError on a send error (the
  // connection stays open).
  void WriteLine(std::string_view text);

  // Sends reply bytes that WriteLine let the kernel hold for the next reply.
  // Every wait of the owner lets go first (ReadLine, WaitForRoom); one
  // elsewhere calls it before.  Cheap when nothing is held; never fails.
  void LetGo() noexcept override EXCLUDES(descriptorLock_);
  // The owner's wait for room in another descriptor (its console line): lets
  // go first, and ends with ECONNABORTED when the connection is closed, from
  // any thread, or reset.
  int WaitForRoom(int descriptor) noexcept override EXCLUDES(descriptorLock_);

  // Shuts down the sending direction, closes the descriptor, sets the closed
  // flag.  From another thread while the owner is inside a socket call, it
  // shuts the socket down in both directions and the owner closes the number
  // when its call returns.  Never fails; no effect on a closed connection.
  void CloseConnection() EXCLUDES(descriptorLock_);

  // Closes the connection when nothing arrives, or nothing of a reply can be
  // sent, for `milliseconds` (0: never), as if the peer had ended it.  Before the connection is
  // served (the accepting thread; the owner's thread starts after it).
  void SetIdleTimeout(int milliseconds) EXCLUDES(descriptorLock_);

  // The connection holds one of `slots` from here until it is closed.
  void HoldSlot(ConnectionSlots& slots) EXCLUDES(descriptorLock_);

  // Shuts the receiving direction down (ShutdownReceiving): the owner reads
  // what had arrived, then the end of the stream.  From any thread; no
  // effect on a closed connection.
  void StopReading() EXCLUDES(descriptorLock_);

  // Whether the peer is local to the daemon (PeerIsLocal in
  // net/SocketOps.h: a loopback address, or a Unix peer of root or the
  // daemon's user); false once closed.
  bool PeerIsLocal() EXCLUDES(descriptorLock_);

  // The kind of listener that accepted the connection (Tcp for one made
  // from a descriptor).  Set before the connection is served; any thread.
  TIdListenerKind Kind() const noexcept { return kind_; }
  // The peer's address and port, or a Unix peer's process (PeerName);
  // "" once closed.
  std::string PeerName() EXCLUDES(descriptorLock_);

  // TLS: the connection's bytes go through `session` (made for its
  // descriptor), from the handshake on.  Before the connection is served.
  void UseTls(std::unique_ptr<TIdTlsSession> session) noexcept { tls_ = std::move(session); }
  bool IsTls() const noexcept { return tls_ != nullptr; }
  // The TLS handshake, finished by `deadline` (owner thread, before the
  // first line): true once done; false when it failed or timed out, and the
  // connection is closed then (reason Handshake).
  bool StartTls(TIdTlsSession::Clock::time_point deadline) EXCLUDES(descriptorLock_);
  // Whether the TLS peer presented a client certificate that verified.
  // Owner thread.
  bool PeerVerified() const noexcept { return tls_ != nullptr && tls_->PeerVerified(); }

  // Whether the connection still holds its socket.  A connection that is
  // flagged closed but still holds its descriptor (a close deferred to the
  // owner) is closed here first, so false means the socket is gone.
  bool IsOpen() EXCLUDES(descriptorLock_);

  // Bytes received and not yet handed out as lines.
  std::size_t PendingInput() const noexcept { return pending_.Pending(); }

  // Counts of this connection: kept by the owner, read by any thread.
  std::uint64_t BytesReceived() const noexcept { return bytesReceived_.Get(); }
  std::uint64_t BytesSent() const noexcept { return bytesSent_.Get(); }
  // The handler's own counts (owner thread adds, any thread reads).
  OwnerCounter& Tally(std::size_t slot) noexcept { return tallies_[slot]; }
  const OwnerCounter& Tally(std::size_t slot) const noexcept { return tallies_[slot]; }
  // Notes why the connection ends, unless a reason is noted already.  Any
  // thread.
  void NoteClose(TIdCloseReason reason) noexcept {
    std::uint8_t none = kNoReason;
    closeReason_.compare_exchange_strong(none, static_cast<std::uint8_t>(reason),
                                         std::memory_order_relaxed);
  }
  // The reason noted, ClientEnded when none was.
  TIdCloseReason CloseReason() const noexcept {
    const std::uint8_t reason = closeReason_.load(std::memory_order_relaxed);
    return reason == kNoReason ? TIdCloseReason::ClientEnded : static_cast<TIdCloseReason>(reason);
  }

 protected:
  // Gives a connection made without a descriptor its socket, accepted by a
  // listener of `kind` (used by accept, before the connection is shared).
  void Adopt(OwnedDescriptor socket, TIdListenerKind kind) EXCLUDES(descriptorLock_);

 private:
  class SocketCall;
  enum class Received { Bytes, Retry, Interrupted, Idle, End, Shut, Error, OverBudget };
  // How a line's send ended: every byte sent, the connection closed before,
  // a send that took nothing (the peer's end), the idle time-out, ESHUTDOWN,
  // another error.
  enum class Sent { All, Closed, Nothing, Stalled, Shut, Error };

  // Marks the owner as inside a socket call and returns the descriptor, or -1
  // (and no mark) when the connection is closed.
  int EnterCall() EXCLUDES(descriptorLock_);
  // Leaves the call; performs a close that another thread deferred to us.
  void LeaveCall() EXCLUDES(descriptorLock_);
  bool IsClosed() EXCLUDES(descriptorLock_);

  // One receive into the pending input: Bytes, Retry (closed meanwhile, or
  // nothing yet), Interrupted (a signal), Idle (the idle time-out passed),
  // End (the peer's end of stream), Shut or Error (`error` holds the
  // number), OverBudget (no memory for the bytes).
  Received ReceiveOnce(int& error);
  // The receive of a connection with nothing pending (it waits itself).
  Received ReceiveFirst(int& error);
  // Gives the slot back, once.
  void GiveSlot() REQUIRES(descriptorLock_);
  // Closes the connection (for `reason`) and drops its pending input;
  // returns "".
  std::string DropOverlongInput(TIdCloseReason reason);
  // What a receive's result means (errno read for a failure, unless given).
  Received Outcome(ssize_t received, int& error) noexcept;
  // Waits until `descriptor` is readable: Bytes, Idle (the idle time-out
  // passed) or Interrupted.
  Received WaitReadable(int descriptor);
  // Pushes held reply bytes out on `descriptor` (inside a SocketCall).
  void PushHeld(int descriptor) noexcept;
  // Sends the `total` bytes of `line` on `descriptor` (inside a SocketCall);
  // `error` holds the number for Shut and Error.
  Sent SendAll(int descriptor, const char* line, std::size_t total, bool more, int& error);
  // Waits until `descriptor` takes bytes (or is shut down).
  static void WaitWritable(int descriptor) noexcept;

  Mutex descriptorLock_;
  OwnedDescriptor socket_ GUARDED_BY(descriptorLock_);
  bool closed_ GUARDED_BY(descriptorLock_) = false;
  bool ownerInCall_ GUARDED_BY(descriptorLock_) = false;
  bool closeDeferred_ GUARDED_BY(descriptorLock_) = false;
  // Given back at the first close (or at destruction, if never closed).
  ConnectionSlots* slot_ GUARDED_BY(descriptorLock_) = nullptr;

  static constexpr std::uint8_t kNoReason = 0xff;
  std::atomic<std::uint8_t> closeReason_{kNoReason};
  OwnerCounter bytesReceived_;
  OwnerCounter bytesSent_;
  OwnerCounter tallies_[kHandlerTallies];

  TIdListenerKind kind_ = TIdListenerKind::Tcp;  // written before the connection is shared

  // The thread that serves a TLS connection (set at its handshake).
  std::atomic<std::thread::id> tlsOwner_{};
  // Owner thread only (set before the connection is served).
  std::unique_ptr<TIdTlsSession> tls_;  // null: plain TCP
  LineBuffer pending_;
  bool replyHeld_ = false;  // the last send passed MSG_MORE
  bool lineRead_ = false;   // the last ReadLine returned a line
  int idleMs_ = 0;          // 0: no idle time-out
  const std::size_t maxLineLength_;
};

}  // namespace pellark
