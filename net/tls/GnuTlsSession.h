// The TLS module's sessions and contexts, on GnuTLS (net/TlsModule.h).
//
// GnuTlsCredentials: certificates and keys, immutable once made and shared:
// each session keeps the ones it was made with, so a reload never changes
// them under it.  GnuTlsSession: TIdTlsSession with a transport of its own
// (net/TIdTlsSession.h says how it waits).  GnuTlsContext: TIdTlsContext,
// its credentials swapped under credentialsLock_.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "base/Mutex.h"
#include "net/TIdTlsContext.h"

namespace pellark {

class GnuTlsCredentials {
 public:
  GnuTlsCredentials();  // raises ETlsError
  ~GnuTlsCredentials();
  GnuTlsCredentials(const GnuTlsCredentials&) = delete;
  GnuTlsCredentials& operator=(const GnuTlsCredentials&) = delete;
  gnutls_certificate_credentials_t Get() const noexcept { return credentials_; }
  // Whether sessions made with these require a client certificate that
  // verifies against the trusted CAs.
  bool RequireClient = false;

  // A server's, from `files`; raises ETlsError naming the file that cannot
  // be used.
  static std::shared_ptr<const GnuTlsCredentials> Server(const TIdTlsFiles& files);
  // A client's: the CAs of `caFile` trusted, or the system's when empty.
  static std::shared_ptr<const GnuTlsCredentials> Client(const std::string& caFile);

 private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

class GnuTlsSession final : public TIdTlsSession {
 public:
  static std::unique_ptr<GnuTlsSession> Server(std::shared_ptr<const GnuTlsCredentials> credentials,
                                               int descriptor);
  static std::unique_ptr<GnuTlsSession> Client(std::shared_ptr<const GnuTlsCredentials> credentials,
                                               const std::string& host, int descriptor);
  ~GnuTlsSession() override;
  GnuTlsSession(const GnuTlsSession&) = delete;
  GnuTlsSession& operator=(const GnuTlsSession&) = delete;

  std::string Handshake(Clock::time_point deadline) override;
  bool PeerVerified() const noexcept override { return peerVerified_; }
  ssize_t Receive(char* buffer, std::size_t size, int& error) noexcept override;
  bool HasPending() const noexcept override;
  ssize_t Send(const char* bytes, std::size_t size, bool more, int& error) noexcept override;

 private:
  GnuTlsSession(std::shared_ptr<const GnuTlsCredentials> credentials, int descriptor, bool client);
  static ssize_t Pull(gnutls_transport_ptr_t self, void* buffer, std::size_t size);
  static ssize_t Push(gnutls_transport_ptr_t self, const void* bytes, std::size_t size);
  // Waits for `events` until the handshake's deadline; false when it passed.
  bool WaitForDeadline(short events);
  // The error number for a failed call's `result`.
  int ErrorOf(int result) const noexcept;

  std::shared_ptr<const GnuTlsCredentials> credentials_;
  gnutls_session_t session_ = nullptr;
  const int descriptor_;
  const bool client_;
  bool bounded_ = false;  // waits end at deadline_
  Clock::time_point deadline_{};
  bool more_ = false;
  bool peerVerified_ = false;
  int lastErrno_ = 0;  // the transport's last failure
};

class GnuTlsContext final : public TIdTlsContext {
 public:
  explicit GnuTlsContext(TIdTlsFiles files);  // raises ETlsError
  std::optional<std::string> Reload() override EXCLUDES(credentialsLock_);
  std::unique_ptr<TIdTlsSession> NewSession(int descriptor) const override
      EXCLUDES(credentialsLock_);

 private:
  const TIdTlsFiles files_;
  mutable Mutex credentialsLock_;
  std::shared_ptr<const GnuTlsCredentials> credentials_ GUARDED_BY(credentialsLock_);
};

}  // namespace pellark
