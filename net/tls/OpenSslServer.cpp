#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "net/TlsModule.h"
#include "net/tls/BlockCache.h"
#include "net/tls/OpenSsl.h"

namespace pellark {

namespace {

// The groups a key share may use, every client's usual offer among them,
// so no client's first offer is answered with a retry request.  The
// client's order decides.
constexpr const char* kGroups = "X25519:P-256:X448:P-521:P-384";
// TLS 1.2: forward secrecy and authenticated encryption only.
constexpr const char* kCiphers12 = "ECDHE+AESGCM:ECDHE+CHACHA20";
// Session tickets sent after a full handshake (TLS 1.3); a resumption gets
// one again.
constexpr std::size_t kTickets = 1;

// OpenSSL's reason for the last failure, without a full stop.
std::string Cause() {
  const unsigned long failure = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = failure != 0 ? ERR_reason_error_string(failure) : nullptr;
  return reason != nullptr ? reason : "unknown reason";
}

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

Bio Memory(const std::string& text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw ETlsError("No memory for TLS.");
  return bio;
}

// The certificates of a PEM text, in order.
std::vector<Certificate> Certificates(const std::string& text) {
  std::vector<Certificate> all;
  const Bio bio = Memory(text);
  while (X509* read = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    all.emplace_back(read);
  ERR_clear_error();  // the end of the text
  return all;
}

// Client certificates: verified for the TLS client purpose (an
// extendedKeyUsage without clientAuth is refused), and never the server's
// own certificate.  A refusal sends the alert that names it.
int VerifyClient(int verified, X509_STORE_CTX* store) {
  if (verified != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return verified;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const X509* own = ssl != nullptr ? SSL_CTX_get0_certificate(SSL_get_SSL_CTX(ssl)) : nullptr;
  const X509* presented = X509_STORE_CTX_get_current_cert(store);
  if (own != nullptr && presented != nullptr && X509_cmp(own, presented) == 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);  // bad_certificate
    return 0;
  }
  return 1;
}

// The server name indication and the name the certificate must hold.
void NameServer(SSL* ssl, const std::string& host) {
  SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(host.c_str()));
  SSL_set1_host(ssl, host.c_str());
}

// Random bytes straight from the kernel (getrandom), for every thread
// alike.  OpenSSL's own generator keeps two seeded instances in each thread
// that draws from it, made at its first draw and dropped at its end: with a
// thread for each connection that is every handshake.
int KernelRandom(unsigned char* bytes, int count) {
  for (std::size_t left = static_cast<std::size_t>(count); left > 0;) {
    const ssize_t got = ::getrandom(bytes, left, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    bytes += got;
    left -= static_cast<std::size_t>(got);
  }
  return 1;
}
int KernelRandomReady() {
  return 1;
}

void UseKernelRandom() {
  BlockCache::Install();  // before OpenSSL's first allocation
  static const bool set = [] {
    static const RAND_METHOD method = {nullptr, &KernelRandom, nullptr,
                                       nullptr, &KernelRandom, &KernelRandomReady};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return RAND_set_rand_method(&method) == 1;
#pragma GCC diagnostic pop
  }();
  (void)set;
}

// The chain (PEM text of `chainPath`, its own certificate first) and the
// key (of `keyPath`) that `context` presents; raises ETlsError naming the
// file that cannot be used.
void UsePair(SSL_CTX* context, const std::string& chainPath, const std::string& chainText,
             const std::string& keyPath, const std::string& keyText) {
  const std::vector<Certificate> chain = Certificates(chainText);
  if (chain.empty()) {
    throw ETlsError("The TLS certificate file " + chainPath + " holds no PEM certificate.");
  }
  const Bio keyBio = Memory(keyText);
  const std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    throw ETlsError("The TLS key file " + keyPath + " holds no PEM private key: " + Cause() + ".");
  }
  bool used = SSL_CTX_use_certificate(context, chain.front().get()) == 1;
  for (std::size_t i = 1; used && i < chain.size(); ++i)
    used = SSL_CTX_add1_chain_cert(context, chain[i].get()) == 1;
  if (!used) {
    throw ETlsError("The TLS certificate file " + chainPath + " cannot be used: " + Cause() + ".");
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    throw ETlsError("The TLS key file " + keyPath + " does not match the certificate in " +
                    chainPath + ".");
  }
}

void Require(int result, const char* what) {
  if (result != 1) throw ETlsError(std::string("TLS: ") + what + ": " + Cause() + ".");
}

}  // namespace

// The server.

OpenSslServer::OpenSslServer(TIdTlsFiles files)
    : files_(std::move(files)),
      tickets_((UseKernelRandom(), TicketKeys::Create())),
      stacks_(std::make_shared<SharedStacks>()) {
  SslContext loaded = Load(tried_);
  MutexLock lock(contextLock_);
  context_ = std::move(loaded);
}

SslContext OpenSslServer::Load(Stamps& stamps) const {
  std::string chainText = ReadTlsFile(files_.Certificate, "certificate", &stamps[0]);
  std::string keyText = ReadTlsFile(files_.Key, "key", &stamps[1]);
  std::string caText;
  if (!files_.ClientCa.empty()) caText = ReadTlsFile(files_.ClientCa, "client CA", &stamps[2]);

  SslContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) throw ETlsError("No memory for TLS.");
  SSL_CTX* made = context.get();
  SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
  SSL_CTX_set_options(made, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // An idle session holds no record buffer; records of a pipelined batch
  // come in with one receive; a record with no application bytes returns
  // to the caller, which waits itself.
  SSL_CTX_set_mode(made, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_clear_mode(made, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_read_ahead(made, 1);
  Require(SSL_CTX_set1_groups_list(made, kGroups), "the key exchange groups");
  Require(SSL_CTX_set_cipher_list(made, kCiphers12), "the TLS 1.2 ciphers");
  // Resumption by tickets alone: no cache of sessions in the server.
  SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(made, kTickets);
  SSL_CTX_set_app_data(made, tickets_.get());
  SSL_CTX_set_tlsext_ticket_key_evp_cb(made, &TicketKeys::Callback);

  UsePair(made, files_.Certificate, chainText, files_.Key, keyText);

  // The sessions of one set of client CAs resume only under the same set.
  unsigned char context_id[SHA256_DIGEST_LENGTH];
  const std::string id = "pellarkd\n" + caText;
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), context_id);
  Require(SSL_CTX_set_session_id_context(made, context_id, sizeof context_id), "the session id");

  if (!files_.ClientCa.empty()) {
    std::vector<Certificate> authorities = Certificates(caText);
    if (authorities.empty()) {
      throw ETlsError("The TLS client CA file " + files_.ClientCa + " holds no PEM certificate.");
    }
    X509_STORE* store = SSL_CTX_get_cert_store(made);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const Certificate& authority : authorities) {
      X509_STORE_add_cert(store, authority.get());
      if (names != nullptr)
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(authority.get())));
    }
    ERR_clear_error();
    SSL_CTX_set_client_CA_list(made, names);
    SSL_CTX_set_purpose(made, X509_PURPOSE_SSL_CLIENT);
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &VerifyClient);
  }
  return context;
}

OpenSslServer::Stamps OpenSslServer::StampsNow() const noexcept {
  Stamps now{};
  now[0] = StampOf(files_.Certificate);
  now[1] = StampOf(files_.Key);
  if (!files_.ClientCa.empty()) now[2] = StampOf(files_.ClientCa);
  return now;
}

std::optional<std::string> OpenSslServer::Reload(bool onlyWhenChanged) {
  if (onlyWhenChanged && StampsNow() == tried_) return std::nullopt;
  Stamps stamps{};
  SslContext loaded;
  try {
    loaded = Load(stamps);
  } catch (const ETlsError& error) {
    // Said once: the next look finds these same files.
    tried_ = StampsNow();
    return error.Message();
  }
  tried_ = stamps;
  MutexLock lock(contextLock_);
  context_ = std::move(loaded);  // the old one goes with its last session
  return std::nullopt;
}

std::unique_ptr<TIdTlsSession> OpenSslServer::NewSession(int descriptor) const {
  MutexLock lock(contextLock_);
  return std::make_unique<OpenSslSession>(context_.get(), descriptor, false, stacks_);
}

// The client (the probe).

OpenSslClient::OpenSslClient(const TIdTlsClientFiles& files) {
  UseKernelRandom();
  context_.reset(SSL_CTX_new(TLS_client_method()));
  if (!context_) throw ETlsError("No memory for TLS.");
  SSL_CTX* made = context_.get();
  SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
  Require(SSL_CTX_set1_groups_list(made, kGroups), "the key exchange groups");
  SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(made);
  if (files.Ca.empty()) {
    // The system's store: its bundle, and its directory of hashed names.
    const bool bundle = X509_STORE_load_file(store, X509_get_default_cert_file()) == 1;
    ERR_clear_error();
    if (!bundle) {
      throw ETlsError(
          "the system has no trusted CA certificates (install ca-certificates, or give "
          "--tls-ca FILE)");
    }
    X509_STORE_load_path(store, X509_get_default_cert_dir());
    ERR_clear_error();
  } else {
    const std::vector<Certificate> authorities = Certificates(ReadTlsFile(files.Ca, "CA"));
    if (authorities.empty()) {
      throw ETlsError("The TLS CA file " + files.Ca + " holds no PEM certificate.");
    }
    for (const Certificate& authority : authorities) X509_STORE_add_cert(store, authority.get());
    ERR_clear_error();
  }
  if (!files.Certificate.empty()) {
    UsePair(made, files.Certificate, ReadTlsFile(files.Certificate, "certificate"), files.Key,
            ReadTlsFile(files.Key, "key"));
  }
}

std::unique_ptr<TIdTlsSession> OpenSslClient::Connect(const std::string& host,
                                                      int descriptor) const {
  auto session = std::make_unique<OpenSslSession>(context_.get(), descriptor, true);
  SSL* ssl = session->Get();
  // A name goes into the server name indication and is matched against
  // the certificate's names; an address literal against its addresses.
  if (host.find_first_not_of("0123456789.:abcdefABCDEF") != std::string::npos ||
      host.find_first_of(".:") == std::string::npos) {
    NameServer(ssl, host);
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
    NameServer(ssl, host);
  }
  ERR_clear_error();
  return session;  // the session holds its reference of the context
}

}  // namespace pellark
