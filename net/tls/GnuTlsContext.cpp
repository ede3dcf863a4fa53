/*
 * Turns PEM files into GnuTLS credentials and hands them to sessions. Server and Client read each
 * file whole, parse it and throw ETlsError naming the file at fault, so a credentials object is
 * returned only when every step succeeded. GnuTlsContext holds the current server credentials
 * behind credentialsLock_: the constructor loads the first set, Reload swaps in a new one, and
 * NewSession gives each session a shared reference to the set then current.
 */
#include "net/tls/GnuTlsSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/OwnedDescriptor.h"
#include "net/TlsModule.h"

namespace pellark {

namespace {

// GnuTLS's text for `result` without its full stop: it stands inside a
// message that ends with one.
std::string Cause(int result) {
  std::string text = gnutls_strerror(result);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}
// 1 << 20 is 1048576 bytes, or 128 full chunks of 8192: a file of exactly that size passes, one
// byte more is refused.
constexpr std::size_t kMostFileBytes = std::size_t{1} << 20;

// The datum borrows the string's bytes and copies nothing, so `text` must outlive it and stay
// unchanged while it is in use.
gnutls_datum_t Datum(std::string& text) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(text.data()),
                        static_cast<unsigned>(text.size())};
}

// The certificates of a PEM file, released at the end.
struct Certificates {
  // Both fields are filled by gnutls_x509_crt_list_import2, which allocates the array as well as
  // the certificates; hence the destructor releases each certificate first, then the array.
  gnutls_x509_crt_t* list = nullptr;
  unsigned count = 0;
  ~Certificates() {
    for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(list[i]);
    if (list != nullptr) gnutls_free(list);
  }
};

struct PrivateKey {
  gnutls_x509_privkey_t key = nullptr;
  ~PrivateKey() {
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  }
};
// Reads a small file whole (at most 1 MiB, a regular file; opening never
// waits), naming it as `what` when it cannot.
std::string ReadTlsFile(const std::string& path, const char* what) {
  // Builds the exception without throwing it, so each `throw` stays visible where the read fails.
  auto fail = [&](const std::string& why) {
    return ETlsError(std::string("The TLS ") + what + " file " + path + " cannot be read: " + why +
                     ".");
  };
  // O_NONBLOCK keeps the open from waiting on a named pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is then checked on the open descriptor,
  // so it is that of the very file being read.
  const OwnedDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) throw fail(std::strerror(errno));
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) throw fail(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw fail("not a regular file");
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(file.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(std::strerror(errno));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Checked after every chunk rather than from st_size, so a file that grows while it is read is
    // still bounded.
    if (text.size() > kMostFileBytes) throw fail("larger than 1 MiB");
  }
  return text;
}
}  // namespace

std::shared_ptr<const GnuTlsCredentials> GnuTlsCredentials::Server(const TIdTlsFiles& files) {
  std::string chainText = ReadTlsFile(files.Certificate, "certificate");
  std::string keyText = ReadTlsFile(files.Key, "key");
  std::string caText =
      files.ClientCa.empty() ? std::string() : ReadTlsFile(files.ClientCa, "client CA");

  Certificates chain;
  gnutls_datum_t chainDatum = Datum(chainText);
  int result =
      gnutls_x509_crt_list_import2(&chain.list, &chain.count, &chainDatum, GNUTLS_X509_FMT_PEM, 0);
  // An import that yields no certificate without an error has no code to explain, so the cause is
  // added only for a negative result.
  if (result < 0 || chain.count == 0) {
    throw ETlsError("The TLS certificate file " + files.Certificate + " holds no PEM certificate" +
                    (result < 0 ? std::string(": ") + Cause(result) : std::string()) + ".");
  }
  PrivateKey key;
  gnutls_datum_t keyDatum = Datum(keyText);
  if (gnutls_x509_privkey_init(&key.key) < 0) throw ETlsError("No memory for TLS.");
  result = gnutls_x509_privkey_import2(key.key, &keyDatum, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (result < 0) {
    throw ETlsError("The TLS key file " + files.Key +
                    " holds no PEM private key: " + Cause(result) + ".");
  }
  auto credentials = std::make_shared<GnuTlsCredentials>();
  result = gnutls_certificate_set_x509_key(credentials->Get(), chain.list,
                                           static_cast<int>(chain.count), key.key);
  if (result == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) {
    throw ETlsError("The TLS key file " + files.Key + " does not match the certificate in " +
                    files.Certificate + ".");
  }
  if (result < 0) {
    throw ETlsError("The TLS certificate file " + files.Certificate + " and key file " + files.Key +
                    " cannot be used: " + Cause(result) + ".");
  }
  // Without a client CA file RequireClient is left alone; with one it is set only after at least
  // one CA was loaded.
  if (!files.ClientCa.empty()) {
    gnutls_datum_t caDatum = Datum(caText);
    result =
        gnutls_certificate_set_x509_trust_mem(credentials->Get(), &caDatum, GNUTLS_X509_FMT_PEM);
    // The call returns how many certificates it took, so zero is a failure too, though one without
    // an error text.
    if (result <= 0) {
      throw ETlsError("The TLS client CA file " + files.ClientCa + " holds no PEM certificate" +
                      (result < 0 ? std::string(": ") + Cause(result) : std::string()) + ".");
    }
    credentials->RequireClient = true;
  }
  return credentials;
}

// An empty `caFile` selects the system's trust store; a given file is used instead of that store,
// not in addition to it.
std::shared_ptr<const GnuTlsCredentials> GnuTlsCredentials::Client(const std::string& caFile) {
  auto credentials = std::make_shared<GnuTlsCredentials>();
  if (caFile.empty()) {
    if (gnutls_certificate_set_x509_system_trust(credentials->Get()) <= 0) {
      throw ETlsError(
          "the system has no trusted CA certificates (install ca-certificates, or give "
          "--tls-ca FILE)");
    }
    return credentials;
  }
  std::string caText = ReadTlsFile(caFile, "CA");
  gnutls_datum_t caDatum = Datum(caText);
  const int result =
      gnutls_certificate_set_x509_trust_mem(credentials->Get(), &caDatum, GNUTLS_X509_FMT_PEM);
  if (result <= 0) {
    throw ETlsError("The TLS CA file " + caFile + " holds no PEM certificate" +
                    (result < 0 ? std::string(": ") + Cause(result) : std::string()) + ".");
  }
  return credentials;
}

// A failed load throws out of the constructor, so no context exists without credentials.
GnuTlsContext::GnuTlsContext(TIdTlsFiles files) : files_(std::move(files)) {
  auto loaded = GnuTlsCredentials::Server(files_);
  MutexLock lock(credentialsLock_);
  credentials_ = std::move(loaded);
}

// Returns the message when loading fails, with the current credentials untouched, and nullopt on
// success. The files are read and parsed before the lock is taken, so new sessions don't wait for
// the disk.
std::optional<std::string> GnuTlsContext::Reload() {
  std::shared_ptr<const GnuTlsCredentials> loaded;
  try {
    loaded = GnuTlsCredentials::Server(files_);
  } catch (const ETlsError& error) {
    return error.Message();
  }
  // Declared outside the locked block: if this is the last reference, the old credentials are
  // freed after the lock is released.
  std::shared_ptr<const GnuTlsCredentials> old;
  {
    MutexLock lock(credentialsLock_);
    old = std::exchange(credentials_, std::move(loaded));
  }
  return std::nullopt;  // `old` goes once its last session ends
}

// Only the pointer is copied under the lock. The session's own reference keeps its credentials
// alive across a later Reload.
std::unique_ptr<TIdTlsSession> GnuTlsContext::NewSession(int descriptor) const {
  std::shared_ptr<const GnuTlsCredentials> credentials;
  {
    MutexLock lock(credentialsLock_);
    credentials = credentials_;
  }
  return GnuTlsSession::Server(std::move(credentials), descriptor);
}

}  // namespace pellark
