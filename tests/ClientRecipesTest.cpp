// The client recipes of the README and the man page, each run with the real
// client program against the real daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/DaemonHarness.h"
#include "tests/PrivateNetwork.h"

namespace pellark::test {
namespace {

struct ShellResult {
  int status = -1;
  std::string output;
};

// Runs `script` with `shell` (bounded to 10 s), output captured.
ShellResult RunScript(const TempDir& dir, const std::string& script, const char* shell = "sh") {
  const std::string path = dir.File("recipe.sh");
  WriteFile(path, script);
  ShellResult result;
  const std::string command = std::string("timeout 10 ") + shell + " " + path + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) result.output += chunk;
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool Installed(const TempDir& dir, const std::string& program) {
  return RunScript(dir, "command -v " + program + " >/dev/null\n").status == 0;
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
  if (!Installed(dir_, "nc")) GTEST_SKIP() << "nc (netcat-openbsd) is not installed";
  const auto r = RunScript(dir_, "printf 'test\\n' | nc -N -w 5 127.0.0.1 9300\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "indeed\r\n");
  EXPECT_EQ(
      RunScript(dir_, "printf 'test\\n' | nc -N -w 5 127.0.0.1 9300 | grep -q indeed\n").status, 0);
}

TEST_F(ClientRecipesTest, Socat) {
  if (!Installed(dir_, "socat")) GTEST_SKIP() << "socat is not installed";
  const auto r = RunScript(dir_, "printf 'test\\n' | socat -t 5 - TCP:127.0.0.1:9300\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "indeed\r\n");
}

TEST_F(ClientRecipesTest, BashDevTcp) {
  if (!Installed(dir_, "bash")) GTEST_SKIP() << "bash is not installed";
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
  if (::access(plugin.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "check_tcp (monitoring-plugins-basic) is not installed";
  }
  const auto ok = RunScript(dir_, plugin + " -H 127.0.0.1 -p 9300 -E -s 'test\\n' -e indeed\n");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_NE(ok.output.find("TCP OK"), std::string::npos) << ok.output;
  // Without -E the plugin sends a backslash and an n: no line, no reply.
  const auto wrong =
      RunScript(dir_, plugin + " -H 127.0.0.1 -p 9300 -s 'test\\n' -e indeed -t 3\n");
  EXPECT_NE(wrong.status, 0) << wrong.output;
}

}  // namespace
}  // namespace pellark::test
