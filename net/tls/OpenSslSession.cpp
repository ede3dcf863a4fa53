#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "net/TlsModule.h"
#include "net/tls/OpenSsl.h"

namespace pellark {

namespace {

bool WouldBlock(int error) noexcept {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

OpenSslSession::OpenSslSession(SSL_CTX* context, int descriptor, bool client,
                               std::shared_ptr<SharedStacks> stacks)
    : stacks_(std::move(stacks)), descriptor_(descriptor), client_(client) {
  ssl_ = SSL_new(context);
  BIO* bio = ssl_ != nullptr ? BIO_new(Method()) : nullptr;
  if (bio == nullptr) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
    throw ETlsError("No memory for a TLS session.");
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  if (client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

OpenSslSession::~OpenSslSession() {
  SSL_free(ssl_);
}

BIO_METHOD* OpenSslSession::Method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pellark socket");
    if (made == nullptr) throw ETlsError("No memory for TLS.");
    BIO_meth_set_read(made, &OpenSslSession::Read);
    BIO_meth_set_write(made, &OpenSslSession::Write);
    BIO_meth_set_ctrl(made, &OpenSslSession::Control);
    return made;
  }();
  return method;
}

bool OpenSslSession::WaitForDeadline(short events) noexcept {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{descriptor_, events, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the call itself tells
  }
}

// One recv.  Bounded (the probe's exchange): after a wait for the
// deadline.  With a reply held: without a wait first, and only once it is
// pushed out with one.  Handshaking, gathering or closing: never a wait.
int OpenSslSession::Read(BIO* bio, char* buffer, int size) {
  auto& session = *static_cast<OpenSslSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    if (session.bounded_ && !session.WaitForDeadline(POLLIN)) {
      session.lastErrno_ = ETIMEDOUT;
      return -1;
    }
    const bool noWait = session.bounded_ || session.noWait_ || session.held_;
    const ssize_t received = ::recv(session.descriptor_, buffer, static_cast<std::size_t>(size),
                                    noWait ? MSG_DONTWAIT : 0);
    if (received >= 0) return static_cast<int>(received);
    const int error = errno;
    if (WouldBlock(error) && session.bounded_) continue;
    if (WouldBlock(error) && session.held_ && !session.noWait_) {
      // The kernel sends what it holds when TCP_NODELAY is set again.
      const int one = 1;
      ::setsockopt(session.descriptor_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      session.held_ = false;
      continue;
    }
    session.lastErrno_ = error;
    if (WouldBlock(error) || error == EINTR) BIO_set_retry_read(bio);
    return -1;
  }
}

int OpenSslSession::Write(BIO* bio, const char* bytes, int size) {
  auto& session = *static_cast<OpenSslSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  int flags = MSG_NOSIGNAL | (session.more_ ? MSG_MORE : 0);
  if (session.bounded_ || session.noWait_) flags |= MSG_DONTWAIT;
  for (;;) {
    if (session.bounded_ && !session.WaitForDeadline(POLLOUT)) {
      session.lastErrno_ = ETIMEDOUT;
      return -1;
    }
    const ssize_t sent = ::send(session.descriptor_, bytes, static_cast<std::size_t>(size), flags);
    if (sent >= 0) return static_cast<int>(sent);
    const int error = errno;
    if (error == EINTR || (WouldBlock(error) && session.bounded_)) continue;
    session.lastErrno_ = error;
    if (WouldBlock(error)) BIO_set_retry_write(bio);
    return -1;
  }
}

long OpenSslSession::Control(BIO*, int command, long, void*) {
  // Every write is sent at once: a flush has nothing to do.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

std::string OpenSslSession::Handshake(Clock::time_point deadline) {
  // Its steps never wait (on a shared stack for a server: SharedStacks);
  // between them the session waits for its socket here, until the deadline.
  noWait_ = true;
  bounded_ = false;
  deadline_ = deadline;
  int result = 0;
  for (;;) {
    lastErrno_ = 0;
    result = stacks_ ? stacks_->Run(&SSL_do_handshake, ssl_) : SSL_do_handshake(ssl_);
    if (result == 1) break;
    const int reason = SSL_get_error(ssl_, result);
    const short events = reason == SSL_ERROR_WANT_READ    ? POLLIN
                         : reason == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                          : 0;
    if (events == 0) break;
    if (!WaitForDeadline(events)) {
      lastErrno_ = ETIMEDOUT;
      break;
    }
  }
  noWait_ = false;
  // A client (the probe) stays bound to its deadline for the whole exchange.
  bounded_ = client_;
  if (result != 1) {
    std::string why = HandshakeFailure(result);
    ERR_clear_error();
    return why;
  }
  handshaken_ = true;
  if (!client_) {
    peerVerified_ = SSL_get0_peer_certificate(ssl_) != nullptr &&
                    SSL_get_verify_result(ssl_) == X509_V_OK &&
                    (SSL_get_verify_mode(ssl_) & SSL_VERIFY_FAIL_IF_NO_PEER_CERT) != 0;
  }
  return std::string();
}

std::string OpenSslSession::HandshakeFailure(int result) {
  if (lastErrno_ == ETIMEDOUT || Clock::now() >= deadline_) return "the handshake timed out";
  const long verified = SSL_get_verify_result(ssl_);
  if (verified != X509_V_OK) {
    return std::string("the certificate does not verify: ") +
           X509_verify_cert_error_string(verified);
  }
  const unsigned long failure = ERR_peek_last_error();
  if (failure == 0 && SSL_get_error(ssl_, result) == SSL_ERROR_SYSCALL) {
    return "the connection failed";
  }
  const char* reason = ERR_reason_error_string(failure);
  return std::string("the handshake failed: ") + (reason != nullptr ? reason : "no reason given");
}

int OpenSslSession::ErrorOf(int result) noexcept {
  const int reason = SSL_get_error(ssl_, result);
  const unsigned long failure = ERR_peek_last_error();
  ERR_clear_error();
  switch (reason) {
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // The socket's time-out, or a signal; else the library read records
      // that held no application bytes (a key update, a ticket): again.
      return WouldBlock(lastErrno_) ? EAGAIN : EINTR;
    case SSL_ERROR_SSL:
      // The peer's end without its closing alert is an end all the same.
      if (ERR_GET_REASON(failure) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
      return lastErrno_ != 0 && !WouldBlock(lastErrno_) ? lastErrno_ : ECONNABORTED;
    case SSL_ERROR_SYSCALL:
      if (lastErrno_ == 0) return 0;  // an end of stream, as above
      return lastErrno_;
    default:
      return ECONNABORTED;
  }
}

ssize_t OpenSslSession::Receive(char* buffer, std::size_t size, int& error) noexcept {
  lastErrno_ = 0;
  const int limit = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  int received = SSL_read(ssl_, buffer, limit);
  if (received <= 0) {
    error = ErrorOf(received);
    return error == 0 ? 0 : -1;
  }
  // A pipelined batch comes in several records: those whole already are
  // taken too, so its replies can leave together.
  noWait_ = true;
  while (received < limit && SSL_has_pending(ssl_) == 1) {
    const int more = SSL_read(ssl_, buffer + received, limit - received);
    if (more <= 0) {
      ERR_clear_error();  // the next receive meets it again, if it lasts
      break;
    }
    received += more;
  }
  noWait_ = false;
  return received;
}

bool OpenSslSession::HasPending() const noexcept {
  // The peer's closing alert, read with the records before it (Receive's
  // loop), is an end the next receive returns at once: no wait on the
  // socket, where nothing more comes.
  return SSL_has_pending(ssl_) == 1 || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

ssize_t OpenSslSession::Send(const char* bytes, std::size_t size, bool more, int& error) noexcept {
  lastErrno_ = 0;
  more_ = more;
  const int sent = SSL_write(ssl_, bytes, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  more_ = false;
  if (sent > 0) {
    held_ = more;
    return sent;
  }
  error = ErrorOf(sent);
  if (error == 0) error = EPIPE;
  return -1;
}

void OpenSslSession::Close() noexcept {
  if (!handshaken_) return;
  handshaken_ = false;
  noWait_ = true;
  bounded_ = false;
  SSL_shutdown(ssl_);
  ERR_clear_error();
  noWait_ = false;
}

}  // namespace pellark
