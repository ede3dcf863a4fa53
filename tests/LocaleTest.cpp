// Whole-program test of the daemon under a locale whose decimal point is a
// comma: numbers on the command line and in the probe's line are always
// written with '.', while the log's timestamps take the locale's
// separators.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/DaemonHarness.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

using LocaleTest = WholeProgramTest;

TEST_F(LocaleTest, NumbersStayInTheCLocaleWhileTimestampsFollowTheLocale) {
  // A German locale of the test's own (LOCPATH), built from the C library's
  // locale sources: decimal comma, dates as 05.03.2004.
  const std::string locales = dir_.File("locales");
  const std::string build = "mkdir -p '" + locales + "' && localedef -i de_DE -f UTF-8 '" +
                            locales + "/de_DE.UTF-8' >/dev/null 2>&1";
  ASSERT_EQ(std::system(build.c_str()), 0) << "localedef and the locales package are needed";
  const std::vector<std::string> german = {"LOCPATH=" + locales, "LC_ALL=de_DE.UTF-8"};

  LaunchOptions serve;
  serve.args = {"--idle-timeout", "0.5"};
  serve.env = german;
  DaemonProcess daemon(dir_, serve);
  ASSERT_TRUE(daemon.ParentStatus().Succeeded()) << daemon.Stderr();
  ASSERT_TRUE(daemon.WaitForLogLines(2, 5s));
  const std::string heartbeat = daemon.LogLines().at(1);
  EXPECT_EQ(fnmatch("Pellark Server daemon activated at ??.??.???? ??:??:??", heartbeat.c_str(), 0),
            0)
      << heartbeat << ": the locale was not in force";

  TempDir probeDir;
  LaunchOptions check;
  check.args = {"--check", "--timeout", "0.5"};
  check.env = german;
  check.foreground = true;
  DaemonProcess probe(probeDir, check);
  const auto status = probe.WaitExit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << probe.Stdout() << probe.Stderr();
  EXPECT_EQ(fnmatch("PELLARK OK - indeed in *.?? ms | time=*.??????s;;;0.000000;0.500000\n",
                    probe.Stdout().c_str(), 0),
            0)
      << probe.Stdout();
  ExpectSigtermEndsWithStatus0(daemon);
}

}  // namespace
}  // namespace pellark::test
