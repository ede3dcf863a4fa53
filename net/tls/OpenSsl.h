// The TLS module's sessions and contexts, on OpenSSL 3 (net/TlsModule.h).
//
// OpenSslSession: TIdTlsSession over a socket BIO of its own (the waits and
// flags of net/TIdTlsSession.h).  OpenSslServer: TIdTlsContext, one SSL_CTX
// per set of files read, swapped under contextLock_ (each session holds a
// reference to the one it was made with, so a reload never changes it under
// it); the session-ticket keys outlive the reloads (TicketKeys).
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/Mutex.h"
#include "net/TIdTlsContext.h"
#include "net/tls/SharedStacks.h"
#include "net/tls/TlsFiles.h"

namespace pellark {

struct SslContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;

class TicketKeys;
struct TicketKeysRelease {
  void operator()(TicketKeys* keys) const noexcept;
};
using TicketKeysHandle = std::unique_ptr<TicketKeys, TicketKeysRelease>;

// The keys that seal session tickets: made at random in memory, never
// written anywhere (their page is locked in memory where the limit allows,
// and left out of core dumps); a new one every kRotation, the one before
// still opens (and renews) the tickets it sealed.  Any thread.
class TicketKeys {
 public:
  static constexpr std::chrono::hours kRotation{12};
  // In a page of their own.  Raises ETlsError.
  static TicketKeysHandle Create();
  ~TicketKeys();
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;

  // OpenSSL's ticket key callback (SSL_CTX_set_tlsext_ticket_key_evp_cb)
  // for the keys set as the context's application data.
  static int Callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                      EVP_MAC_CTX* mac, int encrypt);

 private:
  struct Key {
    unsigned char name[16];
    unsigned char cipher[32];
    unsigned char mac[32];
  };
  using Clock = std::chrono::steady_clock;
  // The current key (rotated first when its time is up) and the one before.
  void Current(Key& current, Key& previous) EXCLUDES(lock_);
  TicketKeys();  // raises ETlsError
  static bool Fill(Key& key) noexcept;

  Mutex lock_;
  Key current_ GUARDED_BY(lock_){};
  Key previous_ GUARDED_BY(lock_){};
  Clock::time_point made_ GUARDED_BY(lock_);
};

class OpenSslSession final : public TIdTlsSession {
 public:
  // Takes a reference of `context`; the handshake's steps run on `stacks`
  // when given.  Raises ETlsError.
  OpenSslSession(SSL_CTX* context, int descriptor, bool client,
                 std::shared_ptr<SharedStacks> stacks = nullptr);
  ~OpenSslSession() override;
  OpenSslSession(const OpenSslSession&) = delete;
  OpenSslSession& operator=(const OpenSslSession&) = delete;

  SSL* Get() const noexcept { return ssl_; }

  std::string Handshake(Clock::time_point deadline) override;
  bool PeerVerified() const noexcept override { return peerVerified_; }
  ssize_t Receive(char* buffer, std::size_t size, int& error) noexcept override;
  bool HasPending() const noexcept override;
  ssize_t Send(const char* bytes, std::size_t size, bool more, int& error) noexcept override;
  void Close() noexcept override;

 private:
  static BIO_METHOD* Method();
  static int Read(BIO* bio, char* buffer, int size);
  static int Write(BIO* bio, const char* bytes, int size);
  static long Control(BIO* bio, int command, long number, void* pointer);
  // Waits for `events` until the deadline; false when it passed.
  bool WaitForDeadline(short events) noexcept;
  // What a failed call's `result` means: 0 for the peer's end, else the
  // error number of net/TIdTlsSession.h.
  int ErrorOf(int result) noexcept;
  std::string HandshakeFailure(int result);

  SSL* ssl_ = nullptr;
  const std::shared_ptr<SharedStacks> stacks_;
  const int descriptor_;
  const bool client_;
  bool bounded_ = false;  // waits end at deadline_ (the probe's exchange)
  Clock::time_point deadline_{};
  bool more_ = false;    // this send may be held for the next (MSG_MORE)
  bool held_ = false;    // the last send was: push before a wait
  bool noWait_ = false;  // reads and writes never wait (gathering, closing)
  bool handshaken_ = false;
  bool peerVerified_ = false;
  int lastErrno_ = 0;  // the transport's last failure
};

class OpenSslServer final : public TIdTlsContext {
 public:
  explicit OpenSslServer(TIdTlsFiles files);  // raises ETlsError
  std::optional<std::string> Reload(bool onlyWhenChanged) override EXCLUDES(contextLock_);
  std::unique_ptr<TIdTlsSession> NewSession(int descriptor) const override EXCLUDES(contextLock_);

 private:
  using Stamps = std::array<TlsFileStamp, 3>;
  // An SSL_CTX made from the files (their stamps in `stamps`); raises
  // ETlsError naming the file that cannot be used.
  SslContext Load(Stamps& stamps) const;
  Stamps StampsNow() const noexcept;

  const TIdTlsFiles files_;
  const TicketKeysHandle tickets_;
  // The handshakes' stacks, shared with the sessions (which may outlive
  // this server's reloads and the server itself).
  const std::shared_ptr<SharedStacks> stacks_;
  Stamps tried_{};  // of the files last read (main thread)
  mutable Mutex contextLock_;
  SslContext context_ GUARDED_BY(contextLock_);
};

// The probe's client: one SSL_CTX, its sessions made on it.
class OpenSslClient final : public TIdTlsClient {
 public:
  explicit OpenSslClient(const TIdTlsClientFiles& files);  // raises ETlsError
  std::unique_ptr<TIdTlsSession> Connect(const std::string& host, int descriptor) const override;

 private:
  SslContext context_;
};

}  // namespace pellark
