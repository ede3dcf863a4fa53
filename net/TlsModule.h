// The TLS module: the sessions and contexts of net/TIdTlsSession.h and
// net/TIdTlsContext.h on OpenSSL 3, in a shared object of their own
// (pellark-tls.so, beside the program's libraries) that is loaded the first
// time TLS is used.  A daemon that serves no TLS maps neither the module
// nor OpenSSL, so its memory stays as it was without TLS.
//
// Threading: TlsModule() loads once (a function-local static, safe from any
// thread); the module is never unloaded.
#pragma once

#include <memory>
#include <string>

#include "base/Exception.h"
#include "net/TIdTlsContext.h"

namespace pellark {

// TLS cannot be used: no module, or a file it cannot use.
class ETlsError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ETlsError"; }
};

// What the module offers; its entry point (kTlsModuleEntry, C linkage)
// returns it.
struct TIdTlsModule {
  std::unique_ptr<TIdTlsContext> (*MakeServer)(const TIdTlsFiles& files);
  std::unique_ptr<TIdTlsClient> (*MakeClient)(const TIdTlsClientFiles& files);
};
inline constexpr const char* kTlsModuleEntry = "pellark_tls_module_2";

// Where the module is loaded from (it may not be there).
std::string TlsModulePath();

// The loaded module; raises ETlsError naming it when it cannot be loaded.
const TIdTlsModule& TlsModule();

}  // namespace pellark
