// The TLS module's entry point (net/TlsModule.h).
#include "net/TlsModule.h"
#include "net/tls/GnuTlsSession.h"

namespace pellark {
namespace {

std::unique_ptr<TIdTlsContext> MakeServer(const TIdTlsFiles& files) {
  return std::make_unique<GnuTlsContext>(files);
}

std::unique_ptr<TIdTlsSession> MakeClient(const std::string& caFile, const std::string& host,
                                          int descriptor) {
  return GnuTlsSession::Client(GnuTlsCredentials::Client(caFile), host, descriptor);
}

constexpr TIdTlsModule kModule{&MakeServer, &MakeClient};

}  // namespace
}  // namespace pellark

extern "C" __attribute__((visibility("default"))) const pellark::TIdTlsModule*
pellark_tls_module_1() {
  return &pellark::kModule;
}
