// The TLS module's entry point (net/TlsModule.h).
#include "net/TlsModule.h"
#include "net/tls/OpenSsl.h"

namespace pellark {
namespace {

std::unique_ptr<TIdTlsContext> MakeServer(const TIdTlsFiles& files) {
  return std::make_unique<OpenSslServer>(files);
}

constexpr TIdTlsModule kModule{&MakeServer, &OpenSslClient};

}  // namespace
}  // namespace pellark

extern "C" __attribute__((visibility("default"))) const pellark::TIdTlsModule*
pellark_tls_module_2() {
  return &pellark::kModule;
}
