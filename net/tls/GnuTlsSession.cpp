/*
 * Runs TLS over a given socket descriptor, with GnuTLS handling the records and two callbacks
 * doing the socket I/O. A factory builds the session, Handshake must then succeed before Receive
 * and Send carry application bytes, and GnuTLS calls Pull and Push from inside these calls. The
 * callbacks leave their last errno in lastErrno_, which the calling method clears first and reads
 * after a failure to tell a time-out from a lost connection. While bounded_ is set, Pull and Push
 * poll against deadline_ before they touch the socket.
 */
#include "net/tls/GnuTlsSession.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "net/TlsModule.h"

namespace pellark {

namespace {
// TLS 1.2 and 1.3 only; the server's order of preference.
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:%SERVER_PRECEDENCE";

// One priority cache for the process, made once.
gnutls_priority_t Priorities() {
  // The language initialises this static once even when threads make their first sessions
  // together; if the lambda throws, the next call tries again.
  static const gnutls_priority_t priorities = [] {
    gnutls_priority_t made = nullptr;
    const char* where = nullptr;
    if (gnutls_priority_init(&made, kPriorities, &where) < 0)
      throw ETlsError("TLS priorities refused");
    return made;
  }();
  return priorities;
}
}  // namespace

GnuTlsCredentials::GnuTlsCredentials() {
  if (gnutls_certificate_allocate_credentials(&credentials_) < 0)
    throw ETlsError("No memory for TLS.");
}

GnuTlsCredentials::~GnuTlsCredentials() {
  gnutls_certificate_free_credentials(credentials_);
}

GnuTlsSession::GnuTlsSession(std::shared_ptr<const GnuTlsCredentials> credentials, int descriptor,
                             bool client)
    : credentials_(std::move(credentials)), descriptor_(descriptor), client_(client) {
  if (gnutls_init(&session_, (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_SIGNAL) < 0) {
    session_ = nullptr;
    throw ETlsError("No memory for a TLS session.");
  }
  gnutls_priority_set(session_, Priorities());
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_->Get());
  // GnuTLS keeps this raw pointer and hands it to Pull and Push, so the object must stay at its
  // address for the session's life.
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_pull_function(session_, &GnuTlsSession::Pull);
  gnutls_transport_set_push_function(session_, &GnuTlsSession::Push);
}

GnuTlsSession::~GnuTlsSession() {
  // Runs before the members are destroyed, so credentials_ still holds the credentials that GnuTLS
  // refers to without a copy.
  if (session_ != nullptr) gnutls_deinit(session_);
}

std::unique_ptr<GnuTlsSession> GnuTlsSession::Server(
    std::shared_ptr<const GnuTlsCredentials> credentials, int descriptor) {
  std::unique_ptr<GnuTlsSession> made(new GnuTlsSession(std::move(credentials), descriptor, false));
  if (made->credentials_->RequireClient) {
    gnutls_certificate_server_set_request(made->session_, GNUTLS_CERT_REQUIRE);
    // The handshake fails unless the client's chain verifies.
    gnutls_session_set_verify_cert(made->session_, nullptr, 0);
  }
  return made;
}

std::unique_ptr<GnuTlsSession> GnuTlsSession::Client(
    std::shared_ptr<const GnuTlsCredentials> credentials, const std::string& host, int descriptor) {
  std::unique_ptr<GnuTlsSession> made(new GnuTlsSession(std::move(credentials), descriptor, true));
  // A name goes into the server name indication; an address literal is
  // matched against the certificate's IP addresses.
  if (host.find_first_not_of("0123456789.:") != std::string::npos) {
    gnutls_server_name_set(made->session_, GNUTLS_NAME_DNS, host.data(), host.size());
  }
  gnutls_session_set_verify_cert(made->session_, host.c_str(), 0);
  return made;
}

bool GnuTlsSession::WaitForDeadline(short events) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    // The cast drops fractions: with 1.9 ms left poll gets 1 ms, and about 0.9 ms in the next
    // round counts as passed. A negative value must not reach poll, which would wait without end.
    if (left <= 0) return false;
    pollfd wait{descriptor_, events, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the call itself tells
  }
}

ssize_t GnuTlsSession::Pull(gnutls_transport_ptr_t self, void* buffer, std::size_t size) {
  auto& session = *static_cast<GnuTlsSession*>(self);
  if (session.bounded_ && !session.WaitForDeadline(POLLIN)) {
    session.lastErrno_ = ETIMEDOUT;
    // GnuTLS takes ETIMEDOUT as fatal, unlike EAGAIN or EINTR, so the handshake loop ends; the
    // copy in lastErrno_ lets Handshake name the cause.
    gnutls_transport_set_errno(session.session_, ETIMEDOUT);
    return -1;
  }
  const ssize_t received = ::recv(session.descriptor_, buffer, size, 0);
  session.lastErrno_ = received < 0 ? errno : 0;
  if (received < 0) gnutls_transport_set_errno(session.session_, errno);
  return received;
}

ssize_t GnuTlsSession::Push(gnutls_transport_ptr_t self, const void* bytes, std::size_t size) {
  auto& session = *static_cast<GnuTlsSession*>(self);
  int flags = MSG_NOSIGNAL | (session.more_ ? MSG_MORE : 0);
  if (session.bounded_) {
    if (!session.WaitForDeadline(POLLOUT)) {
      session.lastErrno_ = ETIMEDOUT;
      gnutls_transport_set_errno(session.session_, ETIMEDOUT);
      return -1;
    }
    // Writable means only that some bytes fit. A blocking send of a larger buffer could outlast
    // the deadline; this way it returns a short count and GnuTLS pushes the rest, waiting anew.
    flags |= MSG_DONTWAIT;
  }
  const ssize_t sent = ::send(session.descriptor_, bytes, size, flags);
  session.lastErrno_ = sent < 0 ? errno : 0;
  if (sent < 0) gnutls_transport_set_errno(session.session_, errno);
  return sent;
}

std::string GnuTlsSession::Handshake(Clock::time_point deadline) {
  bounded_ = true;
  deadline_ = deadline;
  int result = 0;
  do {
    lastErrno_ = 0;
    result = gnutls_handshake(session_);
  } while (result < 0 && gnutls_error_is_fatal(result) == 0 && Clock::now() < deadline);
  // A client (the probe) stays bound to its deadline for the whole exchange.
  bounded_ = client_;
  if (result >= 0) {
    unsigned size = 0;
    peerVerified_ = !client_ && credentials_->RequireClient &&
                    gnutls_certificate_get_peers(session_, &size) != nullptr && size > 0 &&
                    gnutls_session_get_verify_cert_status(session_) == 0;
    return std::string();
  }
  // Tested before the pull error below, which a timed-out Pull also produces.
  if (lastErrno_ == ETIMEDOUT || Clock::now() >= deadline) return "the handshake timed out";
  if (result == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    const unsigned status = gnutls_session_get_verify_cert_status(session_);
    gnutls_datum_t text{};
    std::string why = "the certificate does not verify";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0 &&
        text.data != nullptr) {
      std::string printed = reinterpret_cast<const char*>(text.data);
      gnutls_free(text.data);
      while (!printed.empty() && printed.back() == ' ') printed.pop_back();
      why += ": " + printed;
    }
    return why;
  }
  if (lastErrno_ != 0 && result == GNUTLS_E_PULL_ERROR) return "the connection failed";
  return std::string("the handshake failed: ") + gnutls_strerror(result);
}

int GnuTlsSession::ErrorOf(int result) const noexcept {
  switch (result) {
    case GNUTLS_E_AGAIN:
      // A time-out only when the transport's own last call timed out; the
      // library's "try again" after a partial write or a record without
      // application bytes is a call to make again (net/TIdTlsSession.h).
      return lastErrno_ == EAGAIN || lastErrno_ == EWOULDBLOCK ? EAGAIN : EINTR;
    case GNUTLS_E_INTERRUPTED:
      return EINTR;
    case GNUTLS_E_PULL_ERROR:
    case GNUTLS_E_PUSH_ERROR:
      if (lastErrno_ == EINTR) return EINTR;
      // The failure is fatal here, so an EAGAIN passed on would look like a mere time-out; it and
      // a missing errno become ECONNABORTED, while EPIPE, say, goes through unchanged.
      return lastErrno_ == EAGAIN || lastErrno_ == EWOULDBLOCK || lastErrno_ == 0 ? ECONNABORTED
                                                                                  : lastErrno_;
    default:
      // A warning (an alert that ends nothing) is no failure: read again.
      return gnutls_error_is_fatal(result) == 0 ? EINTR : ECONNABORTED;
  }
}

ssize_t GnuTlsSession::Receive(char* buffer, std::size_t size, int& error) noexcept {
  // A record already buffered may need no Pull, and a stale EAGAIN would then be reported as a
  // time-out.
  lastErrno_ = 0;
  const ssize_t received = gnutls_record_recv(session_, buffer, size);
  if (received >= 0) return received;
  // The peer's end without its closing alert is an end all the same.
  if (received == GNUTLS_E_PREMATURE_TERMINATION) return 0;
  error = ErrorOf(static_cast<int>(received));
  return -1;
}

bool GnuTlsSession::HasPending() const noexcept {
  // Counts decrypted bytes held inside GnuTLS, which a poll of the descriptor cannot show.
  return gnutls_record_check_pending(session_) > 0;
}

ssize_t GnuTlsSession::Send(const char* bytes, std::size_t size, bool more, int& error) noexcept {
  lastErrno_ = 0;
  more_ = more;
  const ssize_t sent = gnutls_record_send(session_, bytes, size);
  // Push reads more_ at each send, so it is reset lest an alert sent later be held back by
  // MSG_MORE.
  more_ = false;
  // May be less than size: one call sends at most one record, so 40000 bytes give 16384 at most
  // and the caller must send the rest.
  if (sent >= 0) return sent;
  error = ErrorOf(static_cast<int>(sent));
  return -1;
}

}  // namespace pellark
