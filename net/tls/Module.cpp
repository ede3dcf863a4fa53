// The TLS module's entry point (net/TlsModule.h).
#include "net/TlsModule.h"
#include "net/tls/OpenSsl.h"

namespace pellark {
namespace {

std::unique_ptr<TIdTlsContext> MakeServer(const TIdTlsFiles& files) {
  return std::make_unique<OpenSslServer>(files);
}

std::unique_ptr<TIdTlsClient> MakeClient(const TIdTlsClientFiles& files) {
  return std::make_unique<OpenSslClient>(files);
}

// A constant of two function pointers, server first, so it needs no set-up at load time.
constexpr TIdTlsModule kModule{&MakeServer, &MakeClient};

}  // namespace
}  // namespace pellark

// C linkage keeps the name unmangled for lookup by string; the result has static storage and is
// not freed.
extern "C" __attribute__((visibility("default"))) const pellark::TIdTlsModule*
pellark_tls_module_2() {
  return &pellark::kModule;
}
