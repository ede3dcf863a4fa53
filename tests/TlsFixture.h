// The fixture of the TLS tests: the real daemon with a TLS listener, and
// certificates and keys made afresh in each test's directory (never kept in
// the tree): a CA, the server's, a client's, one of another CA, an expired
// one, a second server's, and a client's of the CA for serverAuth only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/RequiredTools.h"
#include "tests/ShellScript.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {

inline constexpr std::uint16_t kTlsPort = 9443;
// The probe that measures an answer is this build's daemon too: under a
// sanitizer its own TLS library and handshake take a good part of a second.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::milliseconds kAnswerBound{3000};
#else
inline constexpr std::chrono::milliseconds kAnswerBound{1000};
#endif

// `script` run with sh in `dir` (tests/ShellScript.h: bounded, output and
// errors captured).
inline ShellResult RunIn(const TempDir& dir, const std::string& script) {
  return RunScript(dir, "cd " + dir.Path().string() + "\n" + script);
}

// A CA, the server's certificate from it (for 127.0.0.1, 10.9.0.1 and
// localhost), a client's from it, one of the CA for serverAuth only, a
// client's from another CA, an expired client's from the CA, and a second
// server certificate (CN second).
inline const char* const kMakeCertificates = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() { key "$1.key"; openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 30 -subj "/CN=$1" 2>/dev/null; }
cert() { # name CA CN extension-file
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$3" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -out "$1.crt" -days 30 $4 2>/dev/null
}
ca ca; ca otherca
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:10.9.0.1\n' > san.ext
cert server ca first "-extfile san.ext"
cert second ca second "-extfile san.ext"
cert client ca client ""
printf 'extendedKeyUsage=serverAuth\n' > server-only.ext
cert serveronly ca serveronly "-extfile server-only.ext"
cert stranger otherca stranger ""
key expired.key
cat > expired.tmpl <<EOF
cn = expired
activation_date = "2020-01-01 00:00:00"
expiration_date = "2020-02-01 00:00:00"
tls_www_client
EOF
certtool --generate-certificate --load-privkey expired.key --load-ca-certificate ca.crt \
  --load-ca-privkey ca.key --template expired.tmpl --outfile expired.crt >/dev/null 2>&1
)";

class TlsTest : public WholeProgramTest {
 protected:
  void SetUp() override {
    WholeProgramTest::SetUp();
    if (IsSkipped()) return;
    REQUIRE_TOOL(Installed(dir_, "openssl"), "openssl");
    REQUIRE_TOOL(Installed(dir_, "certtool"), "certtool (gnutls-bin)");
    const ShellResult made = RunIn(dir_, kMakeCertificates);
    ASSERT_EQ(made.status, 0) << made.output;
  }

  // The daemon with a TLS listener on kTlsPort and `extra` options.
  std::unique_ptr<DaemonProcess> StartTls(std::vector<std::string> extra = {},
                                          LaunchOptions launch = {}) {
    launch.args.insert(launch.args.end(),
                       {"--tls", std::to_string(kTlsPort), "--tls-cert", dir_.File("server.crt"),
                        "--tls-key", dir_.File("server.key")});
    launch.args.insert(launch.args.end(), extra.begin(), extra.end());
    const bool detached = !launch.foreground;
    auto daemon = std::make_unique<DaemonProcess>(dir_, launch);
    if (detached) {
      EXPECT_TRUE(daemon->ParentStatus().Succeeded()) << daemon->Stderr();
    }
    return daemon;
  }

  // `lines` through openssl s_client to `address`, presenting `client` (a
  // name of the certificates above, or none): what came back once `want`
  // did, s_client ended, or 5 s passed; then its input ends.
  ShellResult SClient(const std::string& client = "", const std::string& address = "127.0.0.1",
                      const std::string& lines = "test\\n", const std::string& want = "indeed") {
    const std::string identity =
        client.empty() ? "" : " -cert " + client + ".crt -key " + client + ".key";
    return SClientSession("-quiet -no_ign_eof -verify_return_error -CAfile ca.crt" + identity,
                          address, lines, want, "2>/dev/null");
  }

  // openssl s_client with `options` to `address`, given `lines` (printf
  // escapes) with its input held open until `want` shows in what it printed
  // to out (standard error goes as `stderrTo` says), it ended, or 5 s
  // passed: all it printed there.
  ShellResult SClientSession(const std::string& options, const std::string& address,
                             const std::string& lines, const std::string& want,
                             const std::string& stderrTo) {
    return RunIn(dir_,
                 "rm -f in out; mkfifo in; : >out\n"
                 "openssl s_client -connect " +
                     address + ":" + std::to_string(kTlsPort) + " " + options + " <in >out " +
                     stderrTo +
                     " & pid=$!\n"
                     "exec 3>in\n"
                     "printf '" +
                     lines +
                     "' >&3\n"
                     "i=0\n"
                     "while [ $i -lt 100 ] && kill -0 $pid 2>/dev/null && ! grep -q '" +
                     want +
                     "' out; do sleep 0.05; i=$((i+1)); done\n"
                     "exec 3>&-\n"
                     "wait $pid\n"
                     "cat out\n");
  }

  // The subject the TLS listener's certificate names.
  std::string ServedSubject() {
    return RunIn(dir_, "openssl s_client -connect 127.0.0.1:" + std::to_string(kTlsPort) +
                           " </dev/null 2>/dev/null | openssl x509 -noout -subject\n")
        .output;
  }

  // The daemon's probe over TLS: its line and status.
  ShellResult Check(const std::string& extra) {
    return RunIn(dir_, std::string(PELLARK_DAEMON) + " --check=tls:127.0.0.1:" +
                           std::to_string(kTlsPort) + " " + extra + "\n");
  }
};

}  // namespace pellark::test
