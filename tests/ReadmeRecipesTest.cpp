// The README's recipes of its Unix socket, TLS and HAProxy sections, each
// block read from the README itself and run as written against the real
// daemon, its paths (/etc/pellarkd/, /run/pellarkd/) put in the test's
// directory and `pellarkd` this build's daemon.  Every block of those
// sections is one of:
//   ```sh       one command a line, each checked by its trailing comment:
//               "# indeed" (the output holds it), "# PELLARK OK - indeed
//               in ... ms" (the output holds what comes before "..."; a
//               PELLARK CRITICAL line means status 2), a comment ending
//               in ':' followed by a comment line (that line is the
//               output); no comment: status 0
//   ```yaml     a blackbox exporter configuration: every module probes
//               successfully (over TLS, port 9443, when it says tls: true)
//   ```         a monit control file: every check succeeds
//   ```haproxy  HAProxy backends: every server's check reads L7OK
//   ```text     output shown, not run
// A block that is none of these fails, so a recipe added to those sections
// is run here or marked as output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/DaemonHarness.h"
#include "tests/PrivateNetwork.h"
#include "tests/RequiredTools.h"
#include "tests/ShellScript.h"
#include "tests/TestCertificates.h"

namespace pellark::test {
namespace {

const char* const kSections[] = {"The Unix socket", "TLS", "HAProxy"};

struct Block {
  std::string section;
  std::string info;  // the fence's info string ("sh", "yaml", ...; "" for none)
  std::string body;
  int index = 0;  // within its section, from 1
};

// The fenced blocks of the README's sections above, in order (an indented
// fence, inside a list item, counts too).
std::vector<Block> ReadmeBlocks() {
  std::ifstream readme(PELLARK_README);
  std::vector<Block> blocks;
  std::string line;
  std::string section;
  std::string indent;
  Block* open = nullptr;
  int index = 0;
  while (std::getline(readme, line)) {
    if (open == nullptr && line.rfind("## ", 0) == 0) {
      section = line.substr(3);
      index = 0;
      continue;
    }
    bool wanted = false;
    for (const char* name : kSections) wanted = wanted || section == name;
    const std::size_t start = line.find_first_not_of(' ');
    const bool fence = start != std::string::npos && line.compare(start, 3, "```") == 0;
    if (open != nullptr) {
      if (fence && line.substr(start) == "```") {
        open = nullptr;
      } else {
        open->body += (line.rfind(indent, 0) == 0 ? line.substr(indent.size()) : line) + "\n";
      }
    } else if (wanted && fence) {
      indent = line.substr(0, start);
      blocks.push_back(Block{section, line.substr(start + 3), "", ++index});
      open = &blocks.back();
    }
  }
  // Output shown is not run.
  std::erase_if(blocks, [](const Block& block) { return block.info == "text"; });
  return blocks;
}

// "TLS_2_sh", "The_Unix_socket_1_monit".
std::string NameOf(const Block& block) {
  std::string name = block.section + "_" + std::to_string(block.index) + "_" +
                     (block.info.empty() ? "monit" : block.info);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `text` without each piece that starts with `start` and runs to the first
// of `ends` (or the end), that end kept.
std::string WithoutEach(std::string text, const std::string& start, const char* ends) {
  for (std::size_t at; (at = text.find(start)) != std::string::npos;) {
    const std::size_t end = text.find_first_of(ends, at + start.size());
    text.erase(at, (end == std::string::npos ? text.size() : end) - at);
  }
  return text;
}

// `text` without its lines that hold `piece`.
std::string WithoutLinesHolding(const std::string& text, const std::string& piece) {
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.find(piece) == std::string::npos) kept += line + "\n";
  }
  return kept;
}

class ReadmeRecipesTest : public ::testing::TestWithParam<Block> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    ::mkdir(dir_.File("bin").c_str(), 0755);
    ASSERT_EQ(::symlink(PELLARK_DAEMON, dir_.File("bin/pellarkd").c_str()), 0);
  }
  void TearDown() override {
    if (daemon_) daemon_->Signal(SIGTERM);
  }

  // The block's text with its paths in the test's directory.
  std::string Here(const std::string& text) const {
    const std::string dir = dir_.Path().string() + "/";
    return Replaced(Replaced(text, "/etc/pellarkd/", dir), "/run/pellarkd/", dir);
  }

  // `script` run in the test's directory, this build's daemon as pellarkd.
  ShellResult Run(const std::string& script, const char* shell = "sh") {
    return RunScript(
        dir_, "cd " + dir_.Path().string() + "\nPATH=" + dir_.File("bin") + ":$PATH\n" + script,
        shell);
  }

  // The daemon as the block's section needs it: the Unix socket and the PID
  // file; TLS on 9443, asking for a client certificate when the block
  // presents one.
  void StartDaemon(const Block& block) {
    LaunchOptions launch = LaunchOptions::Foreground();
    launch.args.insert(launch.args.end(), {"--unix", dir_.File("pellarkd.sock"), "--pid-file",
                                           dir_.File("pellarkd.pid")});
    if (block.section != "The Unix socket") {
      REQUIRE_TEST_CERTIFICATES(dir_);
      launch.args.insert(launch.args.end(), {"--tls", "9443", "--tls-cert", dir_.File("server.crt"),
                                             "--tls-key", dir_.File("server.key")});
      if (block.body.find("client.") != std::string::npos) {
        launch.args.insert(launch.args.end(), {"--tls-client-ca", dir_.File("ca.crt")});
      }
    }
    daemon_ = std::make_unique<DaemonProcess>(dir_, launch);
    ASSERT_TRUE(daemon_->WaitForLogLines(1, 10s)) << daemon_->Stderr();
  }

  void RunShellLines(const std::string& body);
  void RunBlackbox(const std::string& body);
  void RunMonit(const std::string& body);
  void RunHaproxy(const std::string& body);

  TempDir dir_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// The programs a command line starts: the first word of each part of a
// pipeline, a subshell's parentheses and its list put aside.
std::vector<std::string> Programs(const std::string& command) {
  std::vector<std::string> programs;
  std::size_t at = 0;
  while (at < command.size()) {
    const std::size_t part = command.find_first_of("|;", at);
    std::string piece = command.substr(at, part == std::string::npos ? part : part - at);
    const std::size_t first = piece.find_first_not_of(" (\n");
    if (first != std::string::npos) {
      const std::size_t last = piece.find_first_of(" ;)\n", first);
      programs.push_back(piece.substr(first, last == std::string::npos ? last : last - first));
    }
    if (part == std::string::npos) break;
    at = part + 1;
  }
  return programs;
}

void ReadmeRecipesTest::RunShellLines(const std::string& body) {
  std::vector<std::string> lines;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (!lines.empty() && !lines.back().empty() &&
        (lines.back().back() == '\\' || lines.back().back() == '|')) {
      lines.back() += "\n" + line;
    } else {
      lines.push_back(line);
    }
  }
  int run = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty() || lines[i][0] == '#') continue;
    std::string command = lines[i];
    std::string expected;
    // A comment after two spaces or more: "   # indeed".
    if (const std::size_t mark = lines[i].find("  # "); mark != std::string::npos) {
      command = lines[i].substr(0, lines[i].find_last_not_of(' ', mark) + 1);
      expected = lines[i].substr(mark + 4);
      if (!expected.empty() && expected.back() == ':' && i + 1 < lines.size() &&
          lines[i + 1].rfind("# ", 0) == 0) {
        expected = lines[i + 1].substr(2);
      }
    }
    // "indeed (netcat-openbsd)": the remark is not output; "... ms": what
    // comes before the first "..." is.
    if (const std::size_t remark = expected.find(" ("); remark != std::string::npos) {
      expected.erase(remark);
    }
    if (const std::size_t more = expected.find("..."); more != std::string::npos) {
      expected.erase(more);
    }
    while (!expected.empty() && expected.back() == ' ') expected.pop_back();
    SCOPED_TRACE(command);
    for (const std::string& program : Programs(command)) {
      if (program == "printf" || program == "pellarkd" || program == "sleep") continue;
      const bool there = program.find('/') != std::string::npos
                             ? ::access(program.c_str(), X_OK) == 0
                             : Installed(dir_, program);
      REQUIRE_TOOL(there, program.c_str());
    }
    const ShellResult result = Run(Here(command) + "\n", "bash");
    const bool critical = expected.rfind("PELLARK CRITICAL", 0) == 0;
    EXPECT_EQ(result.status, critical ? 2 : 0) << result.output;
    EXPECT_NE(result.output.find(expected), std::string::npos) << "no \"" << expected << "\" in:\n"
                                                               << result.output;
    ++run;
  }
  EXPECT_GT(run, 0) << "no command in the block";
}

// Every module probes successfully; with a client certificate taken out of
// the configuration, a module that presented one fails.
void ReadmeRecipesTest::RunBlackbox(const std::string& body) {
  REQUIRE_TOOL(Installed(dir_, "prometheus-blackbox-exporter"), "prometheus-blackbox-exporter");
  std::vector<std::pair<std::string, bool>> modules;  // name, over TLS
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    // A module's name: indented two spaces, alone before its colon.
    if (line.size() > 3 && line.compare(0, 2, "  ") == 0 && line[2] != ' ' && line.back() == ':' &&
        line.find(' ', 2) == std::string::npos) {
      modules.emplace_back(line.substr(2, line.size() - 3), false);
    }
    if (!modules.empty() && line.find("tls: true") != std::string::npos) {
      modules.back().second = true;
    }
  }
  ASSERT_FALSE(modules.empty());
  auto probe = [&](const std::string& configuration, const char* success) {
    WriteFile(dir_.File("blackbox.yml"), configuration);
    for (const auto& [name, tls] : modules) {
      const ShellResult r =
          ProbeWithBlackboxExporter(dir_, tls ? "127.0.0.1:9443" : "127.0.0.1:9300", name);
      EXPECT_EQ(r.output, name + " probe_success " + success + "\n")
          << ReadFile(dir_.File("exporter.log"));
    }
  };
  probe(Here(body), "1");
  if (body.find("cert_file:") != std::string::npos) {
    probe(WithoutLinesHolding(WithoutLinesHolding(Here(body), "cert_file:"), "key_file:"), "0");
  }
}

// Every check succeeds; with the client certificate taken out of the ssl
// options, a check that presented one fails.
void ReadmeRecipesTest::RunMonit(const std::string& body) {
  REQUIRE_TOOL(Installed(dir_, "monit"), "monit");
  std::istringstream words(body);
  std::string check, kind, checked;
  words >> check >> kind >> checked;
  ASSERT_EQ(check, "check") << body;
  const std::string name = "'" + checked + "'";
  auto validate = [&](const std::string& control) {
    const std::string file = dir_.File("recipe.monitrc");
    WriteFile(file, "set logfile " + dir_.File("monit.log") + "\nset idfile " +
                        dir_.File("monit.id") + "\nset statefile " + dir_.File("monit.state") +
                        "\nset pidfile " + dir_.File("monit.pid") + "\n" + control);
    ::chmod(file.c_str(), 0600);  // monit reads no control file others may read
    return Run("monit -v -c " + file + " validate 2>&1\n").output;
  };
  const std::string said = validate(Here(body));
  EXPECT_NE(said.find(name + " succeeded testing protocol [generic]"), std::string::npos) << said;
  EXPECT_EQ(said.find(name + " failed"), std::string::npos) << said;
  if (body.find(", clientpemfile: ") != std::string::npos) {
    const std::string refused = validate(WithoutEach(Here(body), ", clientpemfile: ", ",}"));
    EXPECT_NE(refused.find(name + " failed"), std::string::npos)
        << "without its client certificate:\n"
        << refused;
  }
}

// HAProxy with the block's backends under a global section of the test's
// (the stats socket) and timeouts; every server's check reads L7OK, and a
// TLS server with its client certificate taken away does not.
void ReadmeRecipesTest::RunHaproxy(const std::string& body) {
  REQUIRE_TOOL(Installed(dir_, "haproxy"), "haproxy (haproxy)");
  REQUIRE_TOOL(Installed(dir_, "socat"), "socat");
  auto statuses = [&](const std::string& backends) {
    WriteFile(dir_.File("haproxy.cfg"), "global\n  stats socket " + dir_.File("haproxy.sock") +
                                            " mode 600 level admin\n"
                                            "defaults\n  timeout connect 5s\n"
                                            "  timeout client 5s\n  timeout server 5s\n\n" +
                                            backends);
    // Until every server has a check result (one is made at start), within
    // 10 s: "backend/server check_status" lines.
    return Run(R"(haproxy -db -f haproxy.cfg >haproxy.log 2>&1 & pid=$!
trap 'kill $pid' EXIT
for _ in $(seq 100); do
  out=$(echo 'show stat' | socat -t 2 - UNIX-CONNECT:haproxy.sock 2>/dev/null |
    awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "check_status") c = i; next }
             $2 != "BACKEND" && $2 != "FRONTEND" && $2 != "" {
               s = $c; sub(/^\* /, "", s); print $1 "/" $2 " " s }')
  if [ -n "$out" ] && ! echo "$out" | grep -qE ' (INI)?$'; then echo "$out"; exit 0; fi
  sleep 0.1
done
echo "no check results: $out"; cat haproxy.log; exit 1
)",
               "bash");
  };
  const ShellResult checked = statuses(Here(body));
  ASSERT_EQ(checked.status, 0) << checked.output;
  std::istringstream lines(checked.output);
  int servers = 0;
  for (std::string line; std::getline(lines, line); ++servers) {
    EXPECT_NE(line.find(" L7OK"), std::string::npos) << line;
  }
  EXPECT_GT(servers, 0);
  if (body.find(" crt ") != std::string::npos) {
    const ShellResult without = statuses(WithoutEach(Here(body), " crt ", " \n"));
    ASSERT_EQ(without.status, 0) << without.output;
    std::istringstream results(without.output);
    int passing = 0;
    for (std::string line; std::getline(results, line);) {
      passing += line.find(" L7OK") != std::string::npos ? 1 : 0;
    }
    EXPECT_LT(passing, servers) << "without its client certificate every check passed:\n"
                                << without.output;
  }
}

TEST_P(ReadmeRecipesTest, PassesAsWritten) {
  const Block& block = GetParam();
  SCOPED_TRACE(block.body);
  const bool monit = block.info.empty() && block.body.rfind("check ", 0) == 0;
  ASSERT_TRUE(block.info == "sh" || block.info == "yaml" || block.info == "haproxy" || monit)
      << "a block this test does not know how to run; mark it ```text if it shows output";
  StartDaemon(block);
  if (IsSkipped() || HasFatalFailure()) return;
  if (block.info == "sh") {
    RunShellLines(block.body);
  } else if (block.info == "yaml") {
    RunBlackbox(block.body);
  } else if (block.info == "haproxy") {
    RunHaproxy(block.body);
  } else {
    RunMonit(block.body);
  }
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeRecipesTest, ::testing::ValuesIn(ReadmeBlocks()),
                         [](const auto& param) { return NameOf(param.param); });

// The README's limit of check_tcp, as it says it: no client certificate, so
// a daemon that asks for one gives it no reply, whatever its -e.
TEST(ReadmeLimitsTest, CheckTcpGetsNoReplyFromADaemonThatAsksForAClientCertificate) {
  REQUIRE_PRIVATE_NETWORK();
  TempDir dir;
  const std::string plugin = "/usr/lib/nagios/plugins/check_tcp";
  REQUIRE_TOOL(::access(plugin.c_str(), X_OK) == 0, "check_tcp (monitoring-plugins-basic)");
  REQUIRE_TEST_CERTIFICATES(dir);
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.args.insert(launch.args.end(),
                     {"--tls", "9443", "--tls-cert", dir.File("server.crt"), "--tls-key",
                      dir.File("server.key"), "--tls-client-ca", dir.File("ca.crt")});
  DaemonProcess daemon(dir, launch);
  ASSERT_TRUE(daemon.WaitForLogLines(1, 10s)) << daemon.Stderr();
  const ShellResult r =
      RunScript(dir, plugin + " -H 127.0.0.1 -p 9443 --ssl -E -s 'test\\n' -e indeed -t 3\n");
  EXPECT_NE(r.status, 0) << r.output;
  daemon.Signal(SIGTERM);
}

}  // namespace
}  // namespace pellark::test
