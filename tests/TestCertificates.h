// Certificates for the tests that serve TLS beside other listeners, made
// afresh in a test's directory (never kept in the tree): a CA, the server's
// certificate from it for 127.0.0.1 and localhost, and a client's for the
// TLS client purpose (also as one PEM file, certificate and key, as monit
// takes it).
#pragma once

#include <string>

#include "tests/RequiredTools.h"
#include "tests/ShellScript.h"

namespace pellark::test {

// In `dir`: ca.crt, ca.key, server.crt, server.key, client.crt,
// client.key, client.pem.  Status 0 when made.
inline ShellResult MakeTestCertificates(const TempDir& dir) {
  return RunScript(dir, "cd " + dir.Path().string() + R"(
set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -out ca.crt -days 30 -subj /CN=ca 2>/dev/null
cert() { # name CN extensions
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf '%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$1.crt" \
    -days 30 -extfile "$1.ext" 2>/dev/null
}
cert server 127.0.0.1 'subjectAltName=DNS:localhost,IP:127.0.0.1'
cert client client 'extendedKeyUsage=clientAuth'
cat client.crt client.key >client.pem
chmod 0600 client.pem client.key server.key ca.key
)");
}

}  // namespace pellark::test

// In a test body: skips it where TLS cannot be served (a build without the
// TLS module, no openssl to make the certificates), else makes them in
// `dir` (a TempDir) or fails it.
#ifdef PELLARK_HAS_TLS
#define PELLARK_SKIP_WITHOUT_TLS() \
  do {                             \
  } while (0)
#else
#define PELLARK_SKIP_WITHOUT_TLS() GTEST_SKIP() << "this build has no TLS module"
#endif
#define REQUIRE_TEST_CERTIFICATES(dir)                                                    \
  do {                                                                                    \
    PELLARK_SKIP_WITHOUT_TLS();                                                           \
    REQUIRE_TOOL(::pellark::test::Installed(dir, "openssl"), "openssl");                  \
    const ::pellark::test::ShellResult made = ::pellark::test::MakeTestCertificates(dir); \
    ASSERT_EQ(made.status, 0) << made.output;                                             \
  } while (0)
