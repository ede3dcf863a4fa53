// TLS sessions of the real daemon as clients meet them: the first offer
// taken without a retry, resumption, the alerts of a refused certificate,
// how a session's end is counted, the pair renewed without a signal, the
// files reached only along trusted links, and the probe with a client
// certificate.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/Emulator.h"
#include "tests/MetricsClient.h"
#include "tests/TlsFixture.h"

namespace pellark::test {
namespace {

class TlsSessionTest : public TlsTest {
 protected:
  // openssl s_client with `options` to 127.0.0.1 (or `address`), given
  // `lines` (printf escapes) with its input held open until `want` shows in
  // what it printed (both streams), it ended, or 5 s passed: all it printed.
  ShellResult Session(const std::string& options, const std::string& lines, const std::string& want,
                      const std::string& address = "127.0.0.1") {
    return SClientSession(options, address, lines, want, "2>&1");
  }

  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++count;
    return count;
  }
};

// Whatever key share a client offers first (OpenSSL's and Python's X25519,
// GnuTLS's P-256, a system policy's P-384), the server takes it: one
// ClientHello and one ServerHello, no retry request.
TEST_F(TlsSessionTest, EveryUsualFirstOfferIsTakenWithoutARetry) {
  auto daemon = StartTls();
  ASSERT_GE(daemon->ConnectWhenListening().Get(), 0);
  for (const char* groups : {"", "-groups X25519", "-groups P-256", "-groups P-384",
                             "-groups P-256:X25519", "-groups X448"}) {
    const ShellResult shown = Session(
        std::string("-quiet -no_ign_eof -msg -CAfile ca.crt ") + groups, "test\\n", "indeed");
    EXPECT_EQ(Count(shown.output, ", ClientHello"), 1u) << groups << ":\n" << shown.output;
    EXPECT_EQ(Count(shown.output, ", ServerHello"), 1u) << groups;
    EXPECT_NE(shown.output.find("indeed"), std::string::npos) << groups;
  }
  ExpectSigtermEndsWithStatus0(*daemon);
}

// A ticket of TLS 1.3, or of TLS 1.2, resumes the session.
TEST_F(TlsSessionTest, SessionsResumeWithTheirTickets) {
  auto daemon = StartTls();
  ASSERT_GE(daemon->ConnectWhenListening().Get(), 0);
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    const std::string base = std::string("-quiet -no_ign_eof -CAfile ca.crt ") + version;
    const ShellResult first = Session(base + " -sess_out session.pem", "test\\n", "indeed");
    ASSERT_NE(first.output.find("indeed"), std::string::npos) << version << first.output;
    ASSERT_TRUE(Eventually([&] { return FileSize(dir_.File("session.pem")) > 0; }, 5s)) << version;
    const ShellResult again =
        RunIn(dir_, "openssl s_client -connect 127.0.0.1:" + std::to_string(kTlsPort) +
                        " -CAfile ca.crt " + version + " -sess_in session.pem </dev/null 2>&1\n");
    EXPECT_NE(again.output.find("Reused, TLSv1."), std::string::npos) << version << again.output;
    ASSERT_EQ(::unlink(dir_.File("session.pem").c_str()), 0);
  }
  ExpectSigtermEndsWithStatus0(*daemon);
}

// With a client CA, a client without a certificate, with one of another
// CA, an expired one, one for servers only, or the server's own is refused
// with the alert that names why, gets no reply, and cannot stop the daemon
// (--shutdown=local, from an address that is not loopback); a client of the
// CA is answered.
TEST_F(TlsSessionTest, RefusedClientCertificatesGetTheirAlertAndNoReply) {
  const ShellResult link = RunIn(dir_, "ip addr add 10.9.0.1/32 dev lo\n");
  REQUIRE_TOOL(link.status == 0, "ip (iproute2): " + link.output);
  auto daemon = StartTls({"--tls-client-ca", dir_.File("ca.crt"), "--shutdown=local"});
  ASSERT_GE(daemon->ConnectWhenListening().Get(), 0);
  const struct {
    const char* client;
    const char* alert;
  } cases[] = {
      {"", "SSL alert number 116"},           // certificate required
      {"stranger", "SSL alert number 48"},    // unknown CA
      {"expired", "SSL alert number 45"},     // certificate expired
      {"serveronly", "SSL alert number 43"},  // unsupported certificate: not for clients
      {"server", "SSL alert number 42"},      // bad certificate: the server's own
  };
  for (const auto& c : cases) {
    const std::string identity =
        *c.client == '\0' ? ""
                          : std::string(" -cert ") + c.client + ".crt -key " + c.client + ".key";
    const ShellResult refused = Session("-quiet -no_ign_eof -CAfile ca.crt" + identity,
                                        "shutdown\\ntest\\n", "alert", "10.9.0.1");
    EXPECT_NE(refused.output.find(c.alert), std::string::npos) << "client '" << c.client << "':\n"
                                                               << refused.output;
    EXPECT_EQ(refused.output.find("indeed"), std::string::npos) << c.client;
    EXPECT_EQ(refused.output.find("Shutting"), std::string::npos) << c.client;
    EXPECT_TRUE(daemon->Running()) << c.client;
  }
  const ShellResult admitted = Session(
      "-quiet -no_ign_eof -CAfile ca.crt -cert client.crt -key client.key", "test\\n", "indeed");
  EXPECT_NE(admitted.output.find("indeed"), std::string::npos) << admitted.output;
  ExpectSigtermEndsWithStatus0(*daemon);
}

// A session's end is the client's whether it sent its closing alert or
// just closed; a key update (records without application bytes) is no end
// at all; the server's own close sends its closing alert.
TEST_F(TlsSessionTest, EndsAreCountedForWhatTheyAreAndTheServerSaysCloseNotify) {
#if !defined(PELLARK_HAS_METRICS)
  GTEST_SKIP() << "the close reasons are read from the metrics endpoint";
#else
  auto daemon = StartTls({"--metrics", std::to_string(kMetricsPort), "--idle-timeout", "1"});
  ASSERT_GE(daemon->ConnectWhenListening().Get(), 0);
  // A key update asked of the server, then a line: answered.  (s_client
  // takes a whole read of its input as the command.)
  const ShellResult updated = RunIn(
      dir_,
      "rm -f in out; mkfifo in; : >out\n"
      "openssl s_client -quiet -no_ign_eof -CAfile ca.crt -tls1_3 -connect 127.0.0.1:" +
          std::to_string(kTlsPort) +
          " <in >out 2>&1 & pid=$!\n"
          "exec 3>in\nprintf 'K\\n' >&3\n"
          "i=0\nwhile [ $i -lt 100 ] && ! grep -q KEYUPDATE out; do sleep 0.05; i=$((i+1)); done\n"
          "printf 'test\\n' >&3\n"
          "i=0\nwhile [ $i -lt 100 ] && ! grep -q indeed out; do sleep 0.05; i=$((i+1)); done\n"
          "exec 3>&-\nwait $pid\ncat out\n");
  EXPECT_NE(updated.output.find("indeed"), std::string::npos) << updated.output;
  // Killed after its reply, a line begun: the end of the stream with no
  // closing alert, met by the session itself.
  const ShellResult killed = RunIn(
      dir_,
      "rm -f in out; mkfifo in; : >out\n"
      "openssl s_client -quiet -no_ign_eof -CAfile ca.crt -connect 127.0.0.1:" +
          std::to_string(kTlsPort) +
          " <in >out 2>/dev/null & pid=$!\n"
          "exec 3>in\nprintf 'test\\n' >&3\n"
          "i=0\nwhile [ $i -lt 100 ] && ! grep -q indeed out; do sleep 0.05; i=$((i+1)); done\n"
          "printf 'te' >&3\nsleep 0.2\n"
          "kill -9 $pid; wait $pid; exec 3>&-\ncat out\n");
  EXPECT_NE(killed.output.find("indeed"), std::string::npos);
  // Left silent: the idle time-out closes it, with the server's alert.
  const ShellResult silent = Session("-quiet -no_ign_eof -msg -CAfile ca.crt", "", "close_notify");
  EXPECT_NE(silent.output.find("<<< TLS 1.3, Alert [length 0002], warning close_notify"),
            std::string::npos)
      << silent.output;
  std::string scrape;
  ASSERT_TRUE(Eventually(
      [&] {
        scrape = Scrape();
        return Sample(scrape, "pellark_connections_closed_total{reason=\"client\"}") >= 2 &&
               Sample(scrape, "pellark_connections_closed_total{reason=\"idle\"}") >= 1;
      },
      10s))
      << scrape;
  EXPECT_EQ(Sample(scrape, "pellark_connections_closed_total{reason=\"socket_error\"}"), 0)
      << scrape;
  ExpectSigtermEndsWithStatus0(*daemon);
#endif
}

// The daemon's log: its lines, as many as heartbeats were written.
std::vector<std::string> LogLines(const TempDir& dir) {
  std::vector<std::string> lines;
  const std::string text = ReadFile(dir.File("pellarkdaemon.log"));
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Files replaced as certbot does (the links moved to new files) are served
// from the next heartbeat on, with no signal and the log kept; a pair that
// fails is said once and the old one stays.
TEST_F(TlsSessionTest, ARenewedPairIsServedFromTheNextHeartbeatWithoutASignal) {
  ASSERT_EQ(RunIn(dir_, "ln -s server.crt live.crt && ln -s server.key live.key\n").status, 0);
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.args.insert(launch.args.end(),
                     {"--tls", std::to_string(kTlsPort), "--tls-cert", dir_.File("live.crt"),
                      "--tls-key", dir_.File("live.key")});
  DaemonProcess daemon(dir_, launch);
  ASSERT_GE(daemon.ConnectWhenListening().Get(), 0);
  EXPECT_NE(ServedSubject().find("CN = first"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return !LogLines(dir_).empty(); }, 5s));
  const std::string firstLine = LogLines(dir_).front();

  ASSERT_EQ(RunIn(dir_, "ln -sfn second.key live.key && ln -sfn second.crt live.crt\n").status, 0);
  EXPECT_TRUE(
      Eventually([&] { return ServedSubject().find("CN = second") != std::string::npos; }, 25s));
  EXPECT_EQ(LogLines(dir_).front(), firstLine) << "the log was begun anew";
  EXPECT_GE(LogLines(dir_).size(), 2u);

  // A key that does not match: said once, over the heartbeats that follow.
  ASSERT_EQ(RunIn(dir_, "cp client.key mismatched.key && ln -sfn mismatched.key live.key\n").status,
            0);
  const char* said = "TLS files not reloaded, the previous ones stay in use: ";
  ASSERT_TRUE(Eventually([&] { return daemon.Stdout().find(said) != std::string::npos; }, 25s))
      << daemon.Stdout();
  const std::size_t heartbeats = LogLines(dir_).size();
  ASSERT_TRUE(Eventually([&] { return LogLines(dir_).size() >= heartbeats + 1; }, 25s));
  EXPECT_EQ(Count(daemon.Stdout(), said), 1u) << daemon.Stdout();
  EXPECT_NE(daemon.Stdout().find(dir_.File("live.key")), std::string::npos);
  EXPECT_NE(ServedSubject().find("CN = second"), std::string::npos);
  EXPECT_EQ(SClient().output, "indeed\r\n");
  ExpectSigtermEndsWithStatus0(daemon);
}

// A link of another user on the way to a TLS file is refused, as on the
// way to the log: root's own links are followed.
TEST_F(TlsSessionTest, TheFilesAreReachedOnlyAlongTrustedLinks) {
  if (!HostRoot()) GTEST_SKIP() << "needs the machine's root to give a link to another user";
  ASSERT_EQ(::symlink("server.key", dir_.File("planted.key").c_str()), 0);
  ASSERT_EQ(::lchown(dir_.File("planted.key").c_str(), kUnprivileged, kUnprivileged), 0);
  ASSERT_EQ(::symlink("server.key", dir_.File("roots.key").c_str()), 0);
  LaunchOptions planted;
  planted.args = {"--tls",     std::to_string(kTlsPort), "--tls-cert", dir_.File("server.crt"),
                  "--tls-key", dir_.File("planted.key")};
  DaemonProcess refused(dir_, planted);
  EXPECT_TRUE(refused.ParentStatus().exited && refused.ParentStatus().code == 1);
  EXPECT_NE(refused.Stderr().find("The TLS key file " + dir_.File("planted.key") +
                                  " cannot be read: Too many levels of symbolic links."),
            std::string::npos)
      << refused.Stderr();
  auto followed = StartTls({"--tls-key", dir_.File("roots.key")});
  ASSERT_GE(followed->ConnectWhenListening().Get(), 0);
  EXPECT_EQ(SClient().output, "indeed\r\n");
  ExpectSigtermEndsWithStatus0(*followed);
}

// The probe presents its own certificate to a daemon that asks for one,
// and its time under TLS 1.3 is the exchange's, not a delayed ACK's (40 ms
// and more): the fastest of three well below it.
TEST_F(TlsSessionTest, TheProbePresentsItsCertificateAndTimesTheExchangeAlone) {
  auto daemon = StartTls({"--tls-client-ca", dir_.File("ca.crt")});
  ASSERT_GE(daemon->ConnectWhenListening().Get(), 0);
  const ShellResult without = Check("--tls-ca ca.crt");
  EXPECT_EQ(without.status, 2) << without.output;
  double fastest = 1e9;
  for (int i = 0; i < 3; ++i) {
    const ShellResult probe = Check("--tls-ca ca.crt --tls-cert client.crt --tls-key client.key");
    ASSERT_EQ(probe.status, 0) << probe.output;
    const std::string prefix = "PELLARK OK - indeed in ";
    ASSERT_EQ(probe.output.rfind(prefix, 0), 0u) << probe.output;
    fastest = std::min(fastest, std::strtod(probe.output.c_str() + prefix.size(), nullptr));
  }
  // 20 ms; 60 under a sanitizer.
  const double bound = std::chrono::duration<double, std::milli>(kAnswerBound).count() / 50;
  // Emulated (another architecture's build under qemu-user), the exchange
  // itself takes longer than a delayed ACK's wait: nothing to tell apart.
  if (Emulator() == nullptr) {
    EXPECT_LT(fastest, bound);
  }
  const ShellResult half = Check("--tls-ca ca.crt --tls-cert client.crt");
  EXPECT_EQ(half.status, 2) << half.output;
  ExpectSigtermEndsWithStatus0(*daemon);
}

}  // namespace
}  // namespace pellark::test
