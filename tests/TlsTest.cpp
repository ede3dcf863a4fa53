// The TLS listener of the real daemon, with real clients (openssl s_client,
// socat, check_tcp, the daemon's own probe) and hostile ones: certificates
// and keys made afresh in each test's directory, never kept in the tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/MetricsClient.h"
#include "tests/TlsFixture.h"

namespace pellark::test {
namespace {

TEST_F(TlsTest, RealClientsAreAnsweredOverTlsAndThePlainPortStaysAsItWas) {
  auto daemon = StartTls();
  ASSERT_GE(daemon->ConnectWhenListening().Get(), 0);
  EXPECT_EQ(Ask(daemon->ConnectWhenListening(), "test\n", 8), "indeed\r\n");
  EXPECT_EQ(SClient().output, "indeed\r\n");
  const ShellResult probe = Check("--tls-ca ca.crt");
  EXPECT_EQ(probe.status, 0) << probe.output;
  EXPECT_EQ(probe.output.rfind("PELLARK OK - indeed in ", 0), 0u) << probe.output;
  REQUIRE_TOOL(Installed(dir_, "socat"), "socat");
  EXPECT_EQ(RunIn(dir_, "printf 'test\\n' | socat -t 5 - OPENSSL:127.0.0.1:" +
                            std::to_string(kTlsPort) + ",cafile=ca.crt\n")
                .output,
            "indeed\r\n");
  const char* checkTcp = "/usr/lib/nagios/plugins/check_tcp";
  REQUIRE_TOOL(::access(checkTcp, X_OK) == 0, "check_tcp (monitoring-plugins-basic)");
  const ShellResult plugin =
      RunIn(dir_, std::string(checkTcp) + " -H 127.0.0.1 -p " + std::to_string(kTlsPort) +
                      " --ssl -E -s 'test\\n' -e indeed\n");
  EXPECT_EQ(plugin.status, 0) << plugin.output;
  ExpectSigtermEndsWithStatus0(*daemon);
}

// The blackbox exporter's tcp prober over TLS (tls_config with the CA, and
// with another CA, which fails the probe) and monit's tcpssl port test.
TEST_F(TlsTest, BlackboxExporterAndMonitOverTls) {
  auto daemon = StartTls();
  ASSERT_GE(daemon->ConnectWhenListening().Get(), 0);
  REQUIRE_TOOL(Installed(dir_, "prometheus-blackbox-exporter"), "prometheus-blackbox-exporter");
  WriteFile(dir_.File("blackbox.yml"),
            "modules:\n"
            "  pellark_tls:\n"
            "    prober: tcp\n"
            "    timeout: 5s\n"
            "    tcp:\n"
            "      tls: true\n"
            "      tls_config:\n"
            "        ca_file: ca.crt\n"
            "      query_response:\n"
            "        - send: \"test\"\n"
            "        - expect: \"^indeed\"\n"
            "  other_ca:\n"
            "    prober: tcp\n"
            "    timeout: 2s\n"
            "    tcp:\n"
            "      tls: true\n"
            "      tls_config:\n"
            "        ca_file: otherca.crt\n"
            "      query_response:\n"
            "        - send: \"test\"\n"
            "        - expect: \"^indeed\"\n");
  const ShellResult exporter =
      ProbeWithBlackboxExporter(dir_, "127.0.0.1:9443", "pellark_tls other_ca");
  EXPECT_EQ(exporter.output, "pellark_tls probe_success 1\nother_ca probe_success 0\n")
      << ReadFile(dir_.File("exporter.log"));

  REQUIRE_TOOL(Installed(dir_, "monit"), "monit");
  const std::string control = dir_.File("tls.monitrc");
  WriteFile(control, "set logfile " + dir_.File("monit.log") + "\nset idfile " +
                         dir_.File("monit.id") + "\nset statefile " + dir_.File("monit.state") +
                         "\nset pidfile " + dir_.File("monit.pid") +
                         "\ncheck host pellark with address 127.0.0.1\n"
                         "  if failed port 9443 type tcpssl send \"test\\n\" expect \"indeed\" "
                         "then alert\n");
  ::chmod(control.c_str(), 0600);  // monit reads no control file others may read
  const ShellResult monit =
      RunIn(dir_, "monit -v -c " + control + " validate 2>&1 | grep -F \"'pellark' \"\n");
  EXPECT_NE(monit.output.find("'pellark' succeeded testing protocol [generic] at "
                              "[127.0.0.1]:9443 [TCP/IP TLS]"),
            std::string::npos)
      << monit.output;
  ExpectSigtermEndsWithStatus0(*daemon);
}

TEST_F(TlsTest, TheProbeSaysWhenTheCertificateDoesNotVerify) {
  auto daemon = StartTls();
  ASSERT_GE(daemon->ConnectWhenListening().Get(), 0);
  for (const char* trust : {"--tls-ca otherca.crt", ""}) {
    const ShellResult probe = Check(trust);
    EXPECT_EQ(probe.status, 2) << trust;
    // A system store with no CA at all (a minimal root) verifies nothing either.
    const bool emptyStore =
        *trust == '\0' && !std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(probe.output.rfind(
                  emptyStore ? "PELLARK CRITICAL - the certificate of 127.0.0.1:9443 cannot "
                               "be verified: the system has no trusted CA certificates"
                             : "PELLARK CRITICAL - the certificate of 127.0.0.1:9443 does not "
                               "verify: ",
                  0),
              0u)
        << trust << ": " << probe.output;
  }
  // An address the certificate does not hold.
  const ShellResult wrongName =
      RunIn(dir_, std::string(PELLARK_DAEMON) + " --check=tls:127.0.0.2:9443 --tls-ca ca.crt\n");
  EXPECT_EQ(wrongName.status, 2) << wrongName.output;
}

// The idle time-out holds over TLS too: a client that says nothing after
// its handshake is closed (s_client ends then, long before its input does).
TEST_F(TlsTest, TheIdleTimeOutClosesASilentTlsClient) {
  auto daemon = StartTls({"--idle-timeout", "0.5"});
  ASSERT_GE(daemon->ConnectWhenListening().Get(), 0);
  const auto start = std::chrono::steady_clock::now();
  // Nothing sent; the helper waits (up to 5 s) for s_client to end.
  const ShellResult silent = SClient("", "127.0.0.1", "", "no reply expected");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 4s) << "a silent TLS client was held past the idle time-out";
  EXPECT_GE(took, 400ms);
  EXPECT_EQ(silent.output, "");
  EXPECT_EQ(SClient().output, "indeed\r\n");
  ExpectSigtermEndsWithStatus0(*daemon);
}

// Files that cannot be used end the start (status 1), the report naming the
// file.
TEST_F(TlsTest, FilesThatCannotBeUsedEndTheStartNamingTheFile) {
  WriteFile(dir_.File("garbage.pem"), "-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
  struct Case {
    const char* name;
    std::vector<std::string> files;  // cert, key, client CA (optional)
    const char* named;               // the file the report names
    const char* says;
  } cases[] = {
      {"mismatched key", {"server.crt", "client.key"}, "client.key", "does not match"},
      {"missing certificate", {"absent.crt", "server.key"}, "absent.crt", "cannot be read"},
      {"missing key", {"server.crt", "absent.key"}, "absent.key", "cannot be read"},
      {"bad certificate PEM", {"garbage.pem", "server.key"}, "garbage.pem", "no PEM certificate"},
      {"bad key PEM", {"server.crt", "garbage.pem"}, "garbage.pem", "no PEM private key"},
      {"bad client CA PEM",
       {"server.crt", "server.key", "garbage.pem"},
       "garbage.pem",
       "no PEM certificate"},
      {"directory as key", {"server.crt", "."}, "", "not a regular file"},
  };
  for (const Case& c : cases) {
    LaunchOptions launch;
    launch.args = {"--tls",     std::to_string(kTlsPort), "--tls-cert", dir_.File(c.files[0]),
                   "--tls-key", dir_.File(c.files[1])};
    if (c.files.size() > 2)
      launch.args.insert(launch.args.end(), {"--tls-client-ca", dir_.File(c.files[2])});
    DaemonProcess daemon(dir_, launch);
    EXPECT_TRUE(daemon.ParentStatus().exited && daemon.ParentStatus().code == 1) << c.name;
    const std::string report = daemon.Stderr();
    EXPECT_NE(report.find("Exception ETlsError"), std::string::npos) << c.name << ": " << report;
    EXPECT_NE(report.find(dir_.File(c.named)), std::string::npos) << c.name << ": " << report;
    EXPECT_NE(report.find(c.says), std::string::npos) << c.name << ": " << report;
  }
}

TEST_F(TlsTest, SighupServesAReplacedCertificateAndKeepsTheOldWhenTheNewFails) {
  auto daemon = StartTls({}, LaunchOptions::Foreground());
  ASSERT_GE(daemon->ConnectWhenListening().Get(), 0);
  EXPECT_NE(ServedSubject().find("CN = first"), std::string::npos);
  ASSERT_EQ(RunIn(dir_, "cp second.crt server.crt && cp second.key server.key\n").status, 0);
  daemon->Signal(SIGHUP);
  EXPECT_TRUE(Eventually([&] { return ServedSubject().find("CN = second") != std::string::npos; },
                         5s + kSignalDelay));
  EXPECT_EQ(SClient().output, "indeed\r\n");

  // A key that no longer matches: the daemon says so and goes on with the
  // pair it has.
  ASSERT_EQ(RunIn(dir_, "cp client.key server.key\n").status, 0);
  daemon->Signal(SIGHUP);
  ASSERT_TRUE(Eventually(
      [&] { return daemon->Stderr().find("TLS files not reloaded") != std::string::npos; },
      5s + kSignalDelay))
      << daemon->Stderr();
  EXPECT_NE(daemon->Stderr().find(dir_.File("server.key")), std::string::npos) << daemon->Stderr();
  EXPECT_NE(daemon->Stdout().find("TLS files not reloaded, the previous ones stay in use: "),
            std::string::npos);
  EXPECT_NE(ServedSubject().find("CN = second"), std::string::npos);
  EXPECT_EQ(SClient().output, "indeed\r\n");
  ExpectSigtermEndsWithStatus0(*daemon);
}

TEST_F(TlsTest, ClientCertificatesThatDoNotVerifyGetNoReply) {
  auto daemon = StartTls({"--tls-client-ca", dir_.File("ca.crt")});
  ASSERT_GE(daemon->ConnectWhenListening().Get(), 0);
  EXPECT_EQ(SClient("client").output, "indeed\r\n");
  for (const char* client : {"", "stranger", "expired"}) {
    const ShellResult r = SClient(client);
    EXPECT_EQ(r.output.find("indeed"), std::string::npos) << "client '" << client << "'";
  }
  EXPECT_EQ(SClient("client").output, "indeed\r\n");
  ExpectSigtermEndsWithStatus0(*daemon);
}

// Under --shutdown=local a verified client certificate admits "shutdown"
// from any address; a plain client from a non-loopback address, and a TLS
// client without a verified certificate, send an ordinary line.  The
// address is one of this test's own network namespace.
TEST_F(TlsTest, VerifiedClientsMayShutDownFromAnyAddress) {
  // Added to the namespace's own loopback interface: the address is not a
  // loopback address, whatever interface carries it.
  const ShellResult link = RunIn(dir_, "ip addr add 10.9.0.1/32 dev lo\n");
  REQUIRE_TOOL(link.status == 0, "ip (iproute2): " + link.output);
  for (const bool clientCa : {false, true}) {
    std::vector<std::string> extra = {"--shutdown=local"};
    if (clientCa) extra.insert(extra.end(), {"--tls-client-ca", dir_.File("ca.crt")});
    auto daemon = StartTls(extra);
    ASSERT_GE(daemon->ConnectWhenListening().Get(), 0);
    // Plain TCP from 10.9.0.1: "shutdown" is a line like any other.
    const ShellResult plain =
        RunIn(dir_, "printf 'shutdown\\ntest\\n' | socat -t 2 - TCP:10.9.0.1:9300,bind=10.9.0.1\n");
    EXPECT_EQ(plain.output, "indeed\r\n") << plain.output;
    if (!clientCa) {
      // Over TLS, but nothing verified the client.
      const ShellResult tls = SClient("client", "10.9.0.1", "shutdown\\ntest\\n");
      EXPECT_EQ(tls.output, "indeed\r\n");
      EXPECT_TRUE(daemon->Running());
      ExpectSigtermEndsWithStatus0(*daemon);
      continue;
    }
    const ShellResult tls = SClient("client", "10.9.0.1", "shutdown\\n", "Shutting down");
    EXPECT_EQ(tls.output, "Shutting down\r\n");
    const auto status = daemon->WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << "still running after a verified \"shutdown\"";
    EXPECT_TRUE(status->Succeeded());
  }
}

// Garbage instead of a handshake is closed; stalled handshakes keep nobody
// out and are closed when their time is up, counted as handshake closes; a
// handshake dripped a byte a second is closed in the same bounded time.
TEST_F(TlsTest, HostileHandshakesKeepNobodyOutAndAreClosedInBoundedTime) {
  const rlim_t limit = RaiseDescriptorLimit();
  constexpr std::size_t kStalled = 2000;
  if (limit < kStalled + 200) GTEST_SKIP() << "descriptor limit " << limit;
  LaunchOptions launch;
  launch.maxDescriptors = kStalled + 500;
#if defined(PELLARK_HAS_METRICS)
  launch.args = {"--metrics", std::to_string(kMetricsPort)};
#endif
  auto daemon = StartTls({}, launch);
  ASSERT_GE(daemon->ConnectWhenListening().Get(), 0);

  const Fd garbage = Connect(kTlsPort);
  ASSERT_TRUE(SendAll(garbage.Get(), std::string(64, 'x') + "\r\n"));
  const ReadResult closed = ReadUntilEnd(garbage.Get(), 3s);
  EXPECT_TRUE(closed.eof || closed.reset) << "garbage instead of a handshake was not closed";

  for (const std::size_t count : {std::size_t{200}, kStalled}) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<Fd> stalled = ConnectAtOnce(kTlsPort, count, 10s);
    ASSERT_EQ(stalled.size(), count);
    // Half of them began a handshake (a record header) and stopped.
    for (std::size_t i = 0; i < stalled.size(); i += 2) SendAll(stalled[i].Get(), "\x16\x03\x01");
    const auto asked = std::chrono::steady_clock::now();
    const ShellResult probe = Check("--tls-ca ca.crt --timeout 5");
    const auto answered = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(probe.status, 0) << count << " stalled: " << probe.output;
    if (count == 200) {
      EXPECT_LT(answered, kAnswerBound) << "with 200 stalled handshakes";
    }
    // Each stalled one is closed once its 10 s are up.
    for (const Fd& fd : stalled) {
      const ReadResult ended = ReadUntilEnd(fd.Get(), 15s);
      ASSERT_TRUE(ended.eof || ended.reset) << "a stalled handshake was held beyond its time";
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  }

  // A real handshake, one byte a second: still closed within the bound.
  const Fd drip = Connect(kTlsPort);
  const std::string clientHello("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);
  const auto dripStart = std::chrono::steady_clock::now();
  bool ended = false;
  for (std::size_t i = 0; i < 20 && !ended; ++i) {
    ::send(drip.Get(), clientHello.data() + i % clientHello.size(), 1, MSG_NOSIGNAL);
    const ReadResult read = ReadUntilEnd(drip.Get(), 1s);
    ended = read.eof || read.reset;
  }
  EXPECT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - dripStart, 13s);
#if defined(PELLARK_HAS_METRICS)
  const std::string scrape = Scrape();
  EXPECT_GE(Sample(scrape, "pellark_connections_closed_total{reason=\"handshake\"}"),
            static_cast<double>(200 + kStalled + 2))
      << scrape;
  EXPECT_GE(Sample(scrape, "pellark_listener_connections_accepted_total{listener=\"tls\"}"),
            static_cast<double>(200 + kStalled + 2))
      << scrape;
  EXPECT_EQ(Sample(scrape, "pellark_listener_connections_accepted_total{listener=\"tcp\"}"), 1)
      << scrape;
#endif
  ExpectSigtermEndsWithStatus0(*daemon);
}

}  // namespace
}  // namespace pellark::test
