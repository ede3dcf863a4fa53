// TIdTlsContext: what a TLS listener's sessions are made with: the
// certificate chain and key (PEM files), and, when given, the CAs a client's
// certificate must verify against (then every client must present one).
// The implementation lives in the TLS module (net/TlsModule.h).
//
// The files are read at creation and again at Reload; a reload that fails
// keeps what was loaded before.  Every read of them goes through one
// function (OpenTlsFile in net/tls/TlsFiles.h), along the trusted path walk.  Threading: creation
// and Reload on the main thread, NewSession on the listener thread; a session keeps the credentials
// it was made with.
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
  // the reason (naming the file), and the sessions keep the old ones.  With
  // `onlyWhenChanged`, only when a file is not what was read last (its
  // identity, size or times), so a failure is reported once for each change.
  virtual std::optional<std::string> Reload(bool onlyWhenChanged = false) = 0;
  // A server session on `descriptor`.  Raises ETlsError.
  virtual std::unique_ptr<TIdTlsSession> NewSession(int descriptor) const = 0;
};

// What a client session is made with: the CAs it trusts (the system's when
// empty) and, when given, its own certificate chain and key.
struct TIdTlsClientFiles {
  std::string Ca;
  std::string Certificate;
  std::string Key;
};

// What the client sessions of one probe are made with: the files read and
// the trust set up once, before anything is timed.
class TIdTlsClient {
 public:
  // Loads the TLS module and reads `files`; raises ETlsError as Create.
  static std::unique_ptr<TIdTlsClient> Create(const TIdTlsClientFiles& files);

  virtual ~TIdTlsClient() = default;

  // A client session on the connected `descriptor` that checks the server's
  // certificate against the CAs and `host` (a name or an address literal)
  // and presents the client certificate when asked.  Raises ETlsError.
  virtual std::unique_ptr<TIdTlsSession> Connect(const std::string& host, int descriptor) const = 0;
};

}  // namespace pellark
