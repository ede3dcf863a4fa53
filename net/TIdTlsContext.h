// TIdTlsContext: what a TLS listener's sessions are made with: the
// certificate chain and key (PEM files), and, when given, the CAs a client's
// certificate must verify against (then every client must present one).
// The implementation lives in the TLS module (net/TlsModule.h).
//
// The files are read at creation and again at Reload; a reload that fails
// keeps what was loaded before.  Threading: creation and Reload on the main
// thread, NewSession on the listener thread; a session keeps the
// credentials it was made with.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/TIdTlsSession.h"

namespace pellark {

struct TIdTlsFiles {
  std::string Certificate;  // the chain, the server's own certificate first
  std::string Key;
  std::string ClientCa;  // empty: clients present no certificate
};

class TIdTlsContext {
 public:
  // Loads the TLS module and reads the files; raises ETlsError naming the
  // module that cannot be loaded, or the file that cannot be read, holds no
  // PEM certificate or key, or whose key does not match the certificate.
  static std::unique_ptr<TIdTlsContext> Create(const TIdTlsFiles& files);

  virtual ~TIdTlsContext() = default;

  // Reads the files again: nothing when the next sessions get them, else
  // the reason (naming the file), and the sessions keep the old ones.
  virtual std::optional<std::string> Reload() = 0;
  // A server session on `descriptor`.  Raises ETlsError.
  virtual std::unique_ptr<TIdTlsSession> NewSession(int descriptor) const = 0;
};

// A client session on the connected `descriptor` that checks the server's
// certificate against the CAs of `caFile` (the system's when empty) and
// `host` (a name or an address literal).  Raises ETlsError.
std::unique_ptr<TIdTlsSession> ConnectTlsClient(const std::string& caFile, const std::string& host,
                                                int descriptor);

}  // namespace pellark
