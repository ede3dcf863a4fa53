// The client recipes of the README and the man page, each run with the real
// client program against the real daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/DaemonHarness.h"
#include "tests/PrivateNetwork.h"
#include "tests/RequiredTools.h"
#include "tests/ShellScript.h"

namespace pellark::test {
namespace {

// `output` holds `line` somewhere.
void ExpectHolds(const std::string& output, const std::string& line) {
  EXPECT_NE(output.find(line), std::string::npos) << "no \"" << line << "\" in:\n" << output;
}

class ClientRecipesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    daemon_ = std::make_unique<DaemonProcess>(dir_);
    ASSERT_GE(daemon_->ConnectWhenListening().Get(), 0);
  }
  void TearDown() override {
    if (daemon_) daemon_->Signal(SIGTERM);
  }
  TempDir dir_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(ClientRecipesTest, Netcat) {
  REQUIRE_TOOL(Installed(dir_, "nc"), "nc (netcat-openbsd)");
  const auto r = RunScript(dir_, "printf 'test\\n' | nc -N -w 5 127.0.0.1 9300\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "indeed\r\n");
  EXPECT_EQ(
      RunScript(dir_, "printf 'test\\n' | nc -N -w 5 127.0.0.1 9300 | grep -q indeed\n").status, 0);
}

TEST_F(ClientRecipesTest, Socat) {
  REQUIRE_TOOL(Installed(dir_, "socat"), "socat");
  const auto r = RunScript(dir_, "printf 'test\\n' | socat -t 5 - TCP:127.0.0.1:9300\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "indeed\r\n");
}

TEST_F(ClientRecipesTest, BashDevTcp) {
  REQUIRE_TOOL(Installed(dir_, "bash"), "bash");
  const auto r = RunScript(dir_,
                           "exec 3<>/dev/tcp/127.0.0.1/9300\n"
                           "printf 'test\\n' >&3\n"
                           "IFS= read -r reply <&3\n"
                           "printf '%s' \"${reply%$'\\r'}\"\n",
                           "bash");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "indeed");
}

TEST_F(ClientRecipesTest, MonitoringPluginCheckTcp) {
  const std::string plugin = "/usr/lib/nagios/plugins/check_tcp";
  REQUIRE_TOOL(::access(plugin.c_str(), X_OK) == 0, "check_tcp (monitoring-plugins-basic)");
  const auto ok = RunScript(dir_, plugin + " -H 127.0.0.1 -p 9300 -E -s 'test\\n' -e indeed\n");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_NE(ok.output.find("TCP OK"), std::string::npos) << ok.output;
  // Without -E the plugin sends a backslash and an n: no line, no reply.
  const auto wrong =
      RunScript(dir_, plugin + " -H 127.0.0.1 -p 9300 -s 'test\\n' -e indeed -t 3\n");
  EXPECT_NE(wrong.status, 0) << wrong.output;
}

// Prometheus's blackbox exporter, its tcp prober with a query and the answer
// it expects, asked for one probe through its own HTTP endpoint.  A module
// that expects another answer reports the probe failed.
TEST_F(ClientRecipesTest, PrometheusBlackboxExporter) {
  REQUIRE_TOOL(Installed(dir_, "prometheus-blackbox-exporter"), "prometheus-blackbox-exporter");
  WriteFile(dir_.File("blackbox.yml"),
            "modules:\n"
            "  pellark:\n"
            "    prober: tcp\n"
            "    timeout: 5s\n"
            "    tcp:\n"
            "      query_response:\n"
            "        - send: \"test\"\n"
            "        - expect: \"^indeed\"\n"
            "  other_reply:\n"
            "    prober: tcp\n"
            "    timeout: 1s\n"
            "    tcp:\n"
            "      query_response:\n"
            "        - send: \"test\"\n"
            "        - expect: \"^Shutting down\"\n");
  const auto r = ProbeWithBlackboxExporter(dir_, "127.0.0.1:9300", "pellark other_reply");
  EXPECT_EQ(r.output, "pellark probe_success 1\nother_reply probe_success 0\n")
      << ReadFile(dir_.File("exporter.log"));
}

// monit's generic protocol test, run once (`monit validate`; its status says
// nothing here, as the system check it adds may fail in a namespace): its
// verbose lines name the result of the check.
TEST_F(ClientRecipesTest, Monit) {
  REQUIRE_TOOL(Installed(dir_, "monit"), "monit");
  auto validate = [&](const std::string& name, const std::string& expect) {
    const std::string file = dir_.File(name + ".monitrc");
    WriteFile(file, "set logfile " + dir_.File(name + ".log") + "\nset idfile " +
                        dir_.File(name + ".id") + "\nset statefile " + dir_.File(name + ".state") +
                        "\nset pidfile " + dir_.File(name + ".pid") +
                        "\ncheck host pellark with address 127.0.0.1\n"
                        "  if failed port 9300 send \"test\\n\" expect \"" +
                        expect + "\" then alert\n");
    ::chmod(file.c_str(), 0600);  // monit reads no control file others may read
    return RunScript(dir_, "monit -v -c " + file + " validate 2>&1 | grep -F \"'pellark' \"\n")
        .output;
  };
  ExpectHolds(validate("indeed", "indeed"),
              "'pellark' succeeded testing protocol [generic] at [127.0.0.1]:9300");
  ExpectHolds(validate("other", "Shutting down"),
              "'pellark' failed protocol test [generic] at [127.0.0.1]:9300");
}

// monit's process check of the README, on a PID file as the unit keeps one
// (--pid-file), the protocol test inside it: the process found through the
// file while the daemon serves, not once it has ended (the file removed).
TEST_F(ClientRecipesTest, MonitProcessWithPidfile) {
  REQUIRE_TOOL(Installed(dir_, "monit"), "monit");
  const auto ended = daemon_->Terminate(5s);
  ASSERT_TRUE(ended.has_value() && ended->Succeeded());
  const std::string pidFile = dir_.File("pellarkd.pid");
  LaunchOptions launch;
  launch.args = {"--pid-file", pidFile};
  daemon_ = std::make_unique<DaemonProcess>(dir_, launch);
  ASSERT_GE(daemon_->ConnectWhenListening().Get(), 0);
  const std::string file = dir_.File("process.monitrc");
  WriteFile(
      file,
      "set logfile " + dir_.File("process.log") + "\nset idfile " + dir_.File("process.id") +
          "\nset statefile " + dir_.File("process.state") + "\nset pidfile " +
          dir_.File("monit.pid") + "\ncheck process pellarkd with pidfile " + pidFile +
          "\n  if failed host 127.0.0.1 port 9300 send \"test\\n\" expect \"indeed\" then alert\n");
  ::chmod(file.c_str(), 0600);
  const std::string validate = "monit -v -c " + file + " validate 2>&1 | grep -F \"'pellarkd' \"\n";
  const std::string serving = RunScript(dir_, validate).output;
  ExpectHolds(serving,
              "'pellarkd' process is running with pid " + std::to_string(daemon_->Pid()) + "\n");
  ExpectHolds(serving, "'pellarkd' succeeded testing protocol [generic] at [127.0.0.1]:9300");
  const auto stopped = daemon_->Terminate(5s);
  ASSERT_TRUE(stopped.has_value() && stopped->Succeeded());
  daemon_.reset();
  ExpectHolds(RunScript(dir_, validate).output, "'pellarkd' process is not running");
}

}  // namespace
}  // namespace pellark::test
