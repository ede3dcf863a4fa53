/*
 * Checks how command line arguments turn into a DaemonOptions: the defaults, the accepted
 * spellings, which action wins and the exact text of refusals. The tests pass a list of arguments
 * to Parse, which builds an argv around them and hands back either the options or nothing, with
 * the reason left in the caller's error string. Accepted input is compared field by field, while
 * --check targets and refused input run through tables of cases. UnusedTlsFiles and ParseSize are
 * also called directly, the first on server settings that Parse has already produced.
 */
#include "daemon/Options.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "daemon/OptionChecks.h"
#include "daemon/OptionTable.h"

namespace pellark {
namespace {

// Takes the arguments by value because it adds the program name and hands out writable pointers
// into the strings. Those pointers end with this copy when the function returns, so a result must
// not keep hold of them.
std::optional<DaemonOptions> Parse(std::vector<std::string> args, std::string& error) {
  // The name has to go in before the pointers are gathered: inserting can move the strings, and a
  // short string keeps its characters inside itself, so earlier pointers would dangle.
  args.insert(args.begin(), "pellarkd");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // Ends the array as main's argv ends, without being counted: {"-p", "9400"} gives a count of 3
  // and four pointers.
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(args.size()), argv.data(), error);
}

TEST(OptionsTest, NoOptionsMeanTheDaemonAsItAlwaysWas) {
  std::string error;
  const auto options = Parse({}, error);
  // Stops the test on a refusal, since the lines below read through the optional, and prints the
  // parser's reason.
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->What, DaemonOptions::Action::Serve);
  EXPECT_FALSE(options->Foreground);
  EXPECT_EQ(options->LogName, "pellarkdaemon.log");
  EXPECT_TRUE(options->Server.BindAddresses.empty());
  // Zero can stand for "not given" because --port refuses 0, as the table of bad options shows.
  EXPECT_EQ(options->Server.Port, 0) << "0: the server's own 9300";
  EXPECT_EQ(options->Server.MaxConnections, 0u);
  EXPECT_EQ(options->Server.MaxPendingInput, TPellarkSettings::kDefaultPendingInput);
  // The default is itself a usable size, so the value alone cannot tell whether the option was
  // given; this flag can.
  EXPECT_FALSE(options->PendingInputGiven);
  EXPECT_EQ(options->Server.Shutdown, ShutdownRule::Any);
}

// One call mixes short options, long options with the value as the next argument and long options
// with the value after an equals sign, so the spellings are also shown to work side by side.
TEST(OptionsTest, EveryOptionInBothSpellings) {
  std::string error;
  const auto options =
      Parse({"-f", "-p", "9400", "-b", "127.0.0.1", "--bind=::1", "--log", "/var/log/p.log",
             "--max-connections", "500", "--max-pending-input", "8M", "--shutdown", "local"},
            error);
  ASSERT_TRUE(options) << error;
  EXPECT_TRUE(options->Foreground);
  EXPECT_EQ(options->Server.Port, 9400);
  // Both spellings add to one list, in the order given; a second address does not replace the
  // first.
  EXPECT_EQ(options->Server.BindAddresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(options->LogName, "/var/log/p.log");
  EXPECT_EQ(options->Server.MaxConnections, 500u);
  // 8M is 8 times 2^20, or 8388608 bytes.
  EXPECT_EQ(options->Server.MaxPendingInput, std::size_t{8} << 20);
  EXPECT_EQ(options->Server.Shutdown, ShutdownRule::Local);
  EXPECT_EQ(Parse({"--shutdown=off"}, error)->Server.Shutdown, ShutdownRule::Off);
  EXPECT_EQ(options->MetricsPort, 0) << "no endpoint without the option";
  // A lone port leaves the address empty. The brackets around an IPv6 address keep its own colons
  // apart from the one before the port, and they are gone from the stored address.
  for (const auto& [argument, address, port] :
       {std::tuple{"9400", "", 9400}, std::tuple{"127.0.0.1:9401", "127.0.0.1", 9401},
        std::tuple{"[::1]:9402", "::1", 9402}}) {
    const auto metrics = Parse({"--metrics", argument}, error);
    ASSERT_TRUE(metrics) << error;
    EXPECT_EQ(metrics->MetricsAddress, address);
    EXPECT_EQ(metrics->MetricsPort, port);
  }
  // A repeated --shutdown takes the later value, unlike --bind, which collects.
  EXPECT_EQ(Parse({"--shutdown=off", "--shutdown=any"}, error)->Server.Shutdown, ShutdownRule::Any);

  const auto check = Parse({"--check=[::1]:9401", "--timeout", "0.5"}, error);
  ASSERT_TRUE(check) << error;
  EXPECT_EQ(check->What, DaemonOptions::Action::Check);
  EXPECT_EQ(check->CheckHost, "::1");
  EXPECT_EQ(check->CheckPort, 9401);
  EXPECT_DOUBLE_EQ(check->CheckTimeout, 0.5);
  EXPECT_EQ(Parse({"--version"}, error)->What, DaemonOptions::Action::Version);
  EXPECT_EQ(Parse({"-h"}, error)->What, DaemonOptions::Action::Help);

  const auto tls = Parse({"--tls", "[::1]:9443", "--tls-cert", "c.pem", "--tls-key=k.pem",
                          "--tls-client-ca", "ca.pem"},
                         error);
  ASSERT_TRUE(tls) << error;
  EXPECT_EQ(tls->Server.TlsAddress, "::1");
  EXPECT_EQ(tls->Server.TlsPort, 9443);
  EXPECT_EQ(tls->Server.TlsFiles.Certificate, "c.pem");
  EXPECT_EQ(tls->Server.TlsFiles.Key, "k.pem");
  EXPECT_EQ(tls->Server.TlsFiles.ClientCa, "ca.pem");
  EXPECT_EQ(options->Server.TlsPort, 0) << "no TLS listener without the option";
  // The tls: prefix sets the flag and is removed before the rest is split, so localhost and 9443
  // come out as they would for a plain target.
  const auto tlsCheck = Parse({"--check=tls:localhost:9443", "--tls-ca", "ca.pem"}, error);
  ASSERT_TRUE(tlsCheck) << error;
  EXPECT_TRUE(tlsCheck->CheckTls);
  EXPECT_EQ(tlsCheck->CheckHost, "localhost");
  EXPECT_EQ(tlsCheck->CheckPort, 9443);
  EXPECT_EQ(tlsCheck->CheckCa, "ca.pem");
  EXPECT_FALSE(check->CheckTls);
}

// Help beats version and check wherever it stands among the arguments, and version beats ordinary
// serving options. The remaining arguments are still read, so an early --help does not hide a
// mistake behind it.
TEST(OptionsTest, HelpAndVersionWinAndNothingIsIgnoredSilently) {
  std::string error;
  EXPECT_EQ(Parse({"--check=:1", "--help"}, error)->What, DaemonOptions::Action::Help);
  // Help is first here and last in the line above, which rules out both "first wins" and "last
  // wins".
  EXPECT_EQ(Parse({"--help", "--check=:1", "-V"}, error)->What, DaemonOptions::Action::Help);
  EXPECT_EQ(Parse({"-p", "9400", "--version"}, error)->What, DaemonOptions::Action::Version);
  EXPECT_FALSE(Parse({"--help", "--bogus"}, error)) << "a bad option is still an error";

  const auto separate = Parse({"--check", "localhost:9301", "--timeout", "2"}, error);
  ASSERT_TRUE(separate) << error;
  EXPECT_EQ(separate->CheckHost, "localhost");
  EXPECT_EQ(separate->CheckPort, 9301);
  // The target is optional. With nothing after --check the local host is used, and the table of
  // bad options shows that a following option such as -p is read as an option, not as the target.
  const auto bare = Parse({"--check"}, error);
  ASSERT_TRUE(bare) << error;
  EXPECT_EQ(bare->CheckHost, "127.0.0.1");

  const auto idle = Parse({"--idle-timeout", "1.5"}, error);
  ASSERT_TRUE(idle) << error;
  // Fractions of a second survive: 1.5 becomes 1500 ms.
  EXPECT_EQ(idle->Server.IdleTimeout, std::chrono::milliseconds(1500));
  // Zero means no limit and cannot be typed in, since --idle-timeout 0 is refused.
  EXPECT_EQ(Parse({}, error)->Server.IdleTimeout, std::chrono::milliseconds(0)) << "never";
}

TEST(OptionsTest, UnixSocketAndItsCheck) {
  std::string error;
  const auto none = Parse({}, error);
  ASSERT_TRUE(none) << error;
  EXPECT_TRUE(none->Server.UnixPath.empty()) << "no Unix socket without the option";
  const auto unix = Parse({"--unix", "/run/p.sock"}, error);
  ASSERT_TRUE(unix) << error;
  EXPECT_EQ(unix->Server.UnixPath, "/run/p.sock");
  EXPECT_EQ(unix->Server.UnixMode, 0660u);
  const auto mode = Parse({"--unix=p.sock", "--unix-mode=0666"}, error);
  ASSERT_TRUE(mode) << error;
  EXPECT_EQ(mode->Server.UnixMode, 0666u);
  // The digits are octal with or without a leading zero: 600 gives 0600, which is 384 in decimal,
  // not six hundred.
  EXPECT_EQ(Parse({"--unix=p.sock", "--unix-mode=600"}, error)->Server.UnixMode, 0600u);
  const auto check = Parse({"--check=unix:/run/p.sock"}, error);
  ASSERT_TRUE(check) << error;
  EXPECT_EQ(check->What, DaemonOptions::Action::Check);
  EXPECT_EQ(check->CheckUnixPath, "/run/p.sock");
  const auto separate = Parse({"--check", "unix:rel.sock"}, error);
  ASSERT_TRUE(separate) << error;
  // A relative path is kept as written, with just the unix: prefix removed.
  EXPECT_EQ(separate->CheckUnixPath, "rel.sock");
  // An empty path is what marks a target as TCP.
  EXPECT_TRUE(Parse({"--check=:9301"}, error)->CheckUnixPath.empty());
}

// One --check argument with the host and port it must yield. Both are spelled out even where the
// argument leaves one out, so the defaults are tested too.
struct TargetCase {
  const char* argument;
  const char* host;
  int port;
};

TEST(OptionsTest, CheckTargets) {
  const TargetCase cases[] = {
      {"--check", "127.0.0.1", 9300},        {"--check=localhost", "localhost", 9300},
      {"--check=:9555", "127.0.0.1", 9555},  {"--check=10.0.0.1:80", "10.0.0.1", 80},
      {"--check=::1", "::1", 9300},          {"--check=[::1]", "::1", 9300},
      {"--check=[fe80::1]:7", "fe80::1", 7},
  };
  for (const TargetCase& c : cases) {
    std::string error;
    const auto options = Parse({c.argument}, error);
    ASSERT_TRUE(options) << c.argument << ": " << error;
    EXPECT_EQ(options->CheckHost, c.host) << c.argument;
    EXPECT_EQ(options->CheckPort, c.port) << c.argument;
  }
}

// A refused command line and its full message. The arguments are a list because some errors arise
// only from a combination, such as --unix-mode without --unix.
struct BadCase {
  std::vector<std::string> args;
  const char* error;
};

// The message repeats the spelling that was typed, so -p and --port are listed separately. Texts
// are compared whole, which makes any change of wording show up here.
TEST(OptionsTest, BadOptionsNameTheOption) {
  // Several values sit just outside a range: ports 0 and 65536, a size of zero connections.
  // Conflicts with --check do not depend on order: in "-b ::1 --check=:9400" the -b is refused
  // although --check comes after it. They also come before missing companions: "--check=tls:x
  // --tls 9443" is told that --tls does not apply, not that it needs a certificate and key.
  const BadCase cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"--port"}, "option --port needs a value"},
      {{"-p"}, "option -p needs a value"},
      {{"--port", "0"}, "option --port: '0' is not a port (1 to 65535)"},
      {{"-p", "65536"}, "option -p: '65536' is not a port (1 to 65535)"},
      {{"--port=9x"}, "option --port: '9x' is not a port (1 to 65535)"},
      {{"--bind", "1.2.3"}, "option --bind: '1.2.3' is not an IPv4 or IPv6 address"},
      {{"-b", "localhost"}, "option -b: 'localhost' is not an IPv4 or IPv6 address"},
      {{"--log="}, "option --log: the log needs a file name"},
      {{"--max-connections", "0"}, "option --max-connections: '0' is not a positive number"},
      {{"--max-pending-input", "1T"},
       "option --max-pending-input: '1T' is not a size (bytes, or a number with k, M or G)"},
      {{"--check=:0"}, "option --check: ':0' is not [tls:][HOST][:PORT] or unix:PATH"},
      {{"--check=[::1"}, "option --check: '[::1' is not [tls:][HOST][:PORT] or unix:PATH"},
      {{"--check=unix:"}, "option --check: 'unix:' names no socket path"},
      {{"--unix="}, "option --unix: the socket needs a path"},
      {{"--unix", "/s", "--unix-mode", "0888"},
       "option --unix-mode: '0888' is not an octal file mode (0 to 0777)"},
      {{"--unix", "/s", "--unix-mode", "1777"},
       "option --unix-mode: '1777' is not an octal file mode (0 to 0777)"},
      {{"--unix", "/s", "--unix-mode="},
       "option --unix-mode: '' is not an octal file mode (0 to 0777)"},
      {{"--unix-mode", "0600"}, "option --unix-mode: only with --unix"},
      {{"--check", "--unix", "/s"}, "option --unix does not apply to --check"},
      {{"--timeout", "-1"}, "option --timeout: '-1' is not a number of seconds"},
      {{"--version=1"}, "option --version takes no value"},
      {{"--shutdown=LOCAL"}, "option --shutdown: 'LOCAL' is not any, local or off"},
      {{"--shutdown"}, "option --shutdown needs a value"},
      {{"--metrics=localhost:9400"},
       "option --metrics: 'localhost:9400' is not [ADDRESS:]PORT (an IPv6 address as "
       "[ADDRESS]:PORT)"},
      {{"--metrics=0"},
       "option --metrics: '0' is not [ADDRESS:]PORT (an IPv6 address as [ADDRESS]:PORT)"},
      {{"--metrics=127.0.0.1"},
       "option --metrics: '127.0.0.1' is not [ADDRESS:]PORT (an IPv6 address as "
       "[ADDRESS]:PORT)"},
      {{"serve"}, "unexpected argument 'serve'"},
      {{"--timeout", "2"}, "option --timeout: only with --check"},
      {{"--check", "-p", "9400"}, "option -p does not apply to --check"},
      {{"-b", "::1", "--check=:9400"}, "option -b does not apply to --check"},
      {{"--check", "--max-connections", "5"}, "option --max-connections does not apply to --check"},
      {{"--idle-timeout", "0"}, "option --idle-timeout: '0' is not a number of seconds"},
      {{"--tls", "9443"}, "option --tls: needs --tls-cert and --tls-key"},
      {{"--tls", "9443", "--tls-cert", "c.pem"}, "option --tls: needs --tls-cert and --tls-key"},
      {{"--tls=localhost:9443"},
       "option --tls: 'localhost:9443' is not [ADDRESS:]PORT (an IPv6 address as "
       "[ADDRESS]:PORT)"},
      {{"--check", "--test"}, "option --test does not apply to --check"},
      {{"-t", "--check=unix:/s"}, "option -t does not apply to --check"},
      {{"--tls-key="}, "option --tls-key: the key needs a file name"},
      {{"--check", "--tls-ca", "ca.pem"}, "option --tls-ca: only with --check=tls:HOST:PORT"},
      {{"--tls-ca", "ca.pem"}, "option --tls-ca: only with --check=tls:HOST:PORT"},
      {{"--check=tls:x", "--tls", "9443"}, "option --tls does not apply to --check"},
  };
  for (const BadCase& c : cases) {
    std::string error;
    // Several cases share a first argument, --unix for one, so the label alone may not single out
    // a failure; the error text compared next does.
    EXPECT_FALSE(Parse(c.args, error)) << c.args[0];
    EXPECT_EQ(error, c.error) << c.args[0];
  }
}

// --test checks what a start would take, also for a socket a service
// manager hands over for TLS: the TLS files are taken without --tls, and
// told unused only once no TLS listener is served.
TEST(OptionsTest, TestAndTlsFilesWithoutTheirListener) {
  std::string error;
  const auto test =
      Parse({"-t", "--foreground", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, error);
  ASSERT_TRUE(test) << error;
  EXPECT_EQ(test->What, DaemonOptions::Action::Test);
  EXPECT_EQ(Parse({"--test", "--version"}, error)->What, DaemonOptions::Action::Version);
  // True says that a TLS listener is served, so the files have a use and the empty string reports
  // nothing wrong.
  EXPECT_EQ(UnusedTlsFiles(test->Server, true), "");
  // The certificate and the key are both unused here, yet one message comes back, naming the
  // certificate.
  EXPECT_EQ(UnusedTlsFiles(test->Server, false),
            "option --tls-cert: only with --tls (or a socket a service manager hands over for "
            "TLS)");
  EXPECT_EQ(UnusedTlsFiles(Parse({"--tls-client-ca", "ca.pem"}, error)->Server, false),
            "option --tls-client-ca: only with --tls (or a socket a service manager hands over "
            "for TLS)");
  // Without TLS files there is nothing to report even when no TLS listener is served.
  EXPECT_EQ(UnusedTlsFiles(Parse({}, error)->Server, false), "");
}

// Suffixes count in powers of 1024, so 64k is 64 * 1024 = 65536.
TEST(OptionsTest, SizesTakeBinaryMultiples) {
  std::size_t size = 0;
  EXPECT_TRUE(ParseSize("4096", size));
  EXPECT_EQ(size, 4096u);
  EXPECT_TRUE(ParseSize("64k", size));
  EXPECT_EQ(size, 65536u);
  EXPECT_TRUE(ParseSize("2G", size));
  // The shift is done in std::size_t because 2^31 does not fit a 32-bit int.
  EXPECT_EQ(size, std::size_t{2} << 30);
  EXPECT_FALSE(ParseSize("", size));
  // A suffix needs a number in front of it.
  EXPECT_FALSE(ParseSize("k", size));
  // Twenty nines exceed 2^64 - 1, about 1.8 * 10^19, so the text must be refused rather than
  // wrapped to some smaller size.
  EXPECT_FALSE(ParseSize("99999999999999999999", size));
}

}  // namespace
}  // namespace pellark
