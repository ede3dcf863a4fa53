// Whole-program tests of the metrics endpoint: what a scrape reads after
// real traffic, the door's bounds, and the real tools pointed at it (a
// Prometheus server that scrapes it, promtool's check of the format).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net/ServerCounts.h"
#include "tests/DaemonHarness.h"
#include "tests/Emulator.h"
#include "tests/MetricsClient.h"
#include "tests/RequiredTools.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

class MetricsTest : public WholeProgramTest {
 protected:
  void SetUp() override {
    WholeProgramTest::SetUp();
#ifndef PELLARK_HAS_METRICS
    GTEST_SKIP() << "built without the metrics endpoint";
#endif
  }

  // A daemon in the foreground with the endpoint on 127.0.0.1:9400.
  std::unique_ptr<DaemonProcess> Start(std::vector<std::string> extra = {}) {
    LaunchOptions options = LaunchOptions::Foreground();
    options.args.insert(options.args.end(), {"--metrics", "127.0.0.1:9400"});
    for (std::string& arg : extra) options.args.push_back(std::move(arg));
    auto daemon = std::make_unique<DaemonProcess>(dir_, options);
    // The first cycle's lines come once both doors are open.
    EXPECT_TRUE(daemon->WaitForLogLines(2, 10s));
    return daemon;
  }
};

// Sends `lines` "test" lines, pipelined, on each of `connections` connections
// and counts the replies that came back.
int LoadTest(int connections, int lines) {
  std::string batch;
  for (int i = 0; i < lines; ++i) batch += "test\n";
  int answered = 0;
  for (int c = 0; c < connections; ++c) {
    const Fd fd = Connect(9300);
    if (fd.Get() < 0 || !SendAll(fd.Get(), batch)) continue;
    const std::string replies = ReadBytes(fd.Get(), 8 * static_cast<std::size_t>(lines), 10s);
    for (std::size_t at = 0; (at = replies.find("indeed\r\n", at)) != std::string::npos; at += 8) {
      ++answered;
    }
  }
  return answered;
}

TEST_F(MetricsTest, ScrapeCountsWhatClientsDid) {
  auto daemon = Start({"--shutdown=off", "--max-connections", "3"});
  ASSERT_EQ(LoadTest(2, 100), 200);
  // The load's clients have closed; their connections count against the cap
  // until the server has seen them end.
  ASSERT_TRUE(Eventually([] { return Sample(Scrape(), "pellark_connections_open") == 0; }, 5s));
  {
    const Fd other = Connect(9300);
    ASSERT_TRUE(SendAll(other.Get(), "hello\nshutdown\n"));
    // Over the line bound: the server closes the connection.
    {
      const Fd overlong = Connect(9300);
      ASSERT_TRUE(SendAll(overlong.Get(), std::string((1 << 20) + 10, 'x')));
      EXPECT_TRUE(ReadUntilEnd(overlong.Get(), 10s).eof);
    }
    ASSERT_TRUE(Eventually([] { return Sample(Scrape(), "pellark_connections_open") == 1; }, 5s));
    // Three held (the cap): the next one is closed at once.
    const Fd third = Connect(9300);
    const Fd fourth = Connect(9300);
    ASSERT_TRUE(Eventually([] { return Sample(Scrape(), "pellark_connections_open") == 3; }, 5s));
    const Fd overCap = Connect(9300);
    EXPECT_TRUE(ReadUntilEnd(overCap.Get(), 5s).eof);
  }
  ASSERT_TRUE(Eventually([] { return Sample(Scrape(), "pellark_connections_open") == 0; }, 5s));
  const std::string scrape = Scrape();
  ASSERT_NE(scrape.find("HTTP/1.1 200"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("Content-Type: text/plain"), std::string::npos) << scrape;
  const struct {
    const char* series;
    double value;
  } expected[] = {
      {"pellark_commands_total{command=\"test\"}", 200},
      {"pellark_commands_total{command=\"shutdown\"}", 0},
      {"pellark_commands_total{command=\"shutdown_refused\"}", 1},
      // "hello"; the overlong line is a close reason, not a line.
      {"pellark_commands_total{command=\"other\"}", 1},
      // The two of the load, "other", the overlong, the third and the
      // fourth, the one over the cap.
      {"pellark_connections_accepted_total", 7},
      {"pellark_connections_closed_total{reason=\"client\"}", 5},
      {"pellark_connections_closed_total{reason=\"line_bound\"}", 1},
      {"pellark_connections_closed_total{reason=\"cap\"}", 1},
      {"pellark_connections_closed_total{reason=\"shutdown\"}", 0},
      {"pellark_sent_bytes_total", 200 * 8},
      {"pellark_connections_max", 3},
      {"pellark_pending_input_bytes", 0},
      {"pellark_pending_input_budget_bytes", 64 << 20},
      {"pellark_heartbeats_total", 1},
      {"pellark_log_recreations_total", 0},
      {"pellark_build_info{version=\"" PELLARK_VERSION "\"}", 1},
  };
  for (const auto& e : expected) EXPECT_EQ(Sample(scrape, e.series), e.value) << e.series;
  EXPECT_GE(Sample(scrape, "pellark_received_bytes_total"), 200 * 5 + (1 << 20));
  // qemu-user makes up the memory fields of /proc/self/stat (zero).
  if (Emulator() == nullptr) {
    EXPECT_GT(Sample(scrape, "process_resident_memory_bytes"), 0);
  }
  EXPECT_GT(Sample(scrape, "process_open_fds"), 3);
  EXPECT_GT(Sample(scrape, "process_start_time_seconds"), 1.7e9);
  for (const char* family : {"pellark_connections_open gauge", "pellark_commands_total counter",
                             "process_cpu_seconds_total counter"}) {
    EXPECT_NE(scrape.find(std::string("# TYPE ") + family), std::string::npos) << family;
  }

  daemon->Signal(SIGHUP);
  EXPECT_TRUE(
      Eventually([] { return Sample(Scrape(), "pellark_log_recreations_total") == 1; }, 5s));
  ExpectSigtermEndsWithStatus0(*daemon);
}

// Sum of pellark_connections_closed_total over every reason in a scrape.
double ClosedTotal(const std::string& scrape) {
  double total = 0;
  for (const char* reason : {"client", "shutdown", "cap", "thread_limit", "line_bound",
                             "input_budget", "socket_error", "idle", "descriptors"}) {
    total +=
        Sample(scrape, std::string("pellark_connections_closed_total{reason=\"") + reason + "\"}");
  }
  return total;
}

// Input dropped with its connection is counted as the close's reason, never
// as a line: an unfinished line at the client's end, an idle close.
TEST_F(MetricsTest, DroppedInputIsACloseReasonNotALine) {
  auto daemon = Start({"--idle-timeout", "0.2"});
  {
    const Fd lines = Connect(9300);
    ASSERT_TRUE(SendAll(lines.Get(), "hello\n\nunfinished"));
    ::shutdown(lines.Get(), SHUT_WR);
    EXPECT_TRUE(ReadUntilEnd(lines.Get(), 5s).eof);
    const Fd idle = Connect(9300);
    ASSERT_TRUE(SendAll(idle.Get(), "unfinished too"));
    EXPECT_TRUE(ReadUntilEnd(idle.Get(), 5s).eof) << "closed by the idle time-out";
  }
  ASSERT_TRUE(Eventually([] { return Sample(Scrape(), "pellark_connections_open") == 0; }, 5s));
  const std::string scrape = Scrape();
  EXPECT_EQ(Sample(scrape, "pellark_commands_total{command=\"other\"}"), 2) << "hello, \"\"";
  EXPECT_EQ(Sample(scrape, "pellark_connections_closed_total{reason=\"client\"}"), 1);
  EXPECT_EQ(Sample(scrape, "pellark_connections_closed_total{reason=\"idle\"}"), 1);
  ExpectSigtermEndsWithStatus0(*daemon);
}

// Clients counted by the listener that accepted them: the totals over all
// listeners stay the series they always were.
TEST_F(MetricsTest, CountsClientsByListener) {
  const std::string path = dir_.File("pellarkd.sock");
  auto daemon = Start({"--unix", path, "--max-connections", "3"});
  auto unixClient = [&path] {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return Fd();
    }
    return fd;
  };
  {
    const Fd tcp = Connect(9300);
    const Fd first = unixClient();
    const Fd second = unixClient();
    ASSERT_GE(second.Get(), 0);
    ASSERT_TRUE(Eventually([] { return Sample(Scrape(), "pellark_connections_open") == 3; }, 5s));
    const std::string scrape = Scrape();
    EXPECT_EQ(Sample(scrape, "pellark_listener_connections_open{listener=\"tcp\"}"), 1);
    EXPECT_EQ(Sample(scrape, "pellark_listener_connections_open{listener=\"unix\"}"), 2);
    // Over the cap on the Unix socket: closed at once, counted there.
    const Fd overCap = unixClient();
    EXPECT_TRUE(ReadUntilEnd(overCap.Get(), 5s).eof);
  }
  ASSERT_TRUE(Eventually([] { return Sample(Scrape(), "pellark_connections_open") == 0; }, 5s));
  const std::string scrape = Scrape();
  EXPECT_EQ(Sample(scrape, "pellark_connections_accepted_total"), 4);
  EXPECT_EQ(Sample(scrape, "pellark_listener_connections_accepted_total{listener=\"tcp\"}"), 1);
  EXPECT_EQ(Sample(scrape, "pellark_listener_connections_accepted_total{listener=\"unix\"}"), 3);
  EXPECT_EQ(Sample(scrape, "pellark_listener_connections_open{listener=\"unix\"}"), 0);
  EXPECT_EQ(Sample(scrape, "pellark_connections_closed_total{reason=\"cap\"}"), 1);
  ExpectSigtermEndsWithStatus0(*daemon);
}

// Every scrape adds up, also while clients connect and close as fast as
// they can (some over the cap, some reset): accepted = open + closed.
TEST_F(MetricsTest, AcceptedIsOpenPlusClosedInEveryScrape) {
  auto daemon = Start({"--max-connections", "8"});
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&stop, t] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        const Fd fd = Connect(9300);
        if (fd.Get() < 0) continue;
        if ((i + t) % 3 == 0) {
          const linger reset{1, 0};  // the close resets the connection
          ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else if ((i + t) % 3 == 1) {
          SendAll(fd.Get(), "test\nunfinished");
        }
      }
    });
  }
  int checked = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string scrape = Scrape();
    const double accepted = Sample(scrape, "pellark_connections_accepted_total");
    const double open = Sample(scrape, "pellark_connections_open");
    ASSERT_GE(accepted, 0) << scrape.substr(0, 200);
    EXPECT_EQ(accepted, open + ClosedTotal(scrape)) << "scrape " << i;
    checked += accepted > 0;
  }
  stop.store(true);
  for (std::thread& thread : churn) thread.join();
  EXPECT_GT(checked, 30) << "scrapes taken during the churn";
  ExpectSigtermEndsWithStatus0(*daemon);
}

// Each connection's first 128 bytes are free of the input budget: two
// clients holding 576 bytes each fit a budget of 1 KiB, and the gauge says
// what they are charged.
TEST_F(MetricsTest, PendingInputGaugeLeavesEachConnectionsFirst128Bytes) {
  auto daemon = Start({"--max-pending-input", "1k"});
  std::vector<Fd> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(Connect(9300));
    ASSERT_TRUE(SendAll(clients.back().Get(), std::string(576, 'p')));
  }
  EXPECT_TRUE(Eventually(
      [] { return Sample(Scrape(), "pellark_pending_input_bytes") == 2 * (576 - 128); }, 5s))
      << Scrape();
  for (const Fd& client : clients) EXPECT_EQ(Ask(client, "\ntest\n", 8), "indeed\r\n");
  ExpectSigtermEndsWithStatus0(*daemon);
}

TEST_F(MetricsTest, TheDoorIsBounded) {
  auto daemon = Start();
  EXPECT_NE(HttpGet(kMetricsPort, "/").find("HTTP/1.1 404"), std::string::npos);
  EXPECT_NE(HttpGet(kMetricsPort, "/metrics/x").find("HTTP/1.1 404"), std::string::npos);
  // Headers past the bound get no scrape.
  const std::string huge = "X-Filler: " + std::string(16 * 1024, 'a') + "\r\n";
  EXPECT_EQ(HttpGet(kMetricsPort, "/metrics", huge).find("pellark_"), std::string::npos);
  // Clients that connect and never send hold the endpoint's threads only
  // for its request time-out; the line protocol does not notice them.
  std::vector<Fd> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(Connect(kMetricsPort));
  const Fd client = Connect(9300);
  EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
  EXPECT_NE(Scrape().find("pellark_connections_open 1"), std::string::npos);
  ExpectSigtermEndsWithStatus0(*daemon);
}

// The mask of blocked signals of thread `tid` of `pid`, from /proc.
unsigned long long BlockedSignals(pid_t pid, const std::string& tid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
  const std::size_t at = status.find("SigBlk:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 7, nullptr, 16);
}

TEST_F(MetricsTest, OnlyTheMainThreadTakesSighupAndSigterm) {
  auto daemon = Start();
  ASSERT_NE(Scrape().find("pellark_"), std::string::npos);
  const unsigned long long both = (1ULL << (SIGHUP - 1)) | (1ULL << (SIGTERM - 1));
  int others = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(daemon->Pid()) + "/task")) {
    const std::string tid = entry.path().filename();
    if (tid == std::to_string(daemon->Pid())) {
      // In its pause, the one wait that takes them.
      EXPECT_EQ(BlockedSignals(daemon->Pid(), tid) & both, 0u) << "the main thread";
      continue;
    }
    ++others;
    EXPECT_EQ(BlockedSignals(daemon->Pid(), tid) & both, both) << "thread " << tid;
  }
  EXPECT_GE(others, 2) << "the listener and the endpoint's thread";
  ExpectSigtermEndsWithStatus0(*daemon);
}

// An IPv4 address written as IPv6 serves on that IPv4 address.
TEST_F(MetricsTest, MappedIpv4AddressIsServed) {
  LaunchOptions options = LaunchOptions::Foreground();
  options.args.insert(options.args.end(), {"--metrics", "[::ffff:127.0.0.1]:9400"});
  DaemonProcess daemon(dir_, options);
  ASSERT_TRUE(daemon.WaitForLogLines(2, 10s)) << daemon.Stderr();
  EXPECT_TRUE(WholeScrape(Scrape(5s)));
  ExpectSigtermEndsWithStatus0(daemon);
}

// The help of the close reasons names every reason the samples carry.
TEST_F(MetricsTest, TheCloseReasonsHelpNamesEveryReason) {
  auto daemon = Start();
  const std::string scrape = Scrape();
  const std::string head = "# HELP pellark_connections_closed_total ";
  const std::size_t at = scrape.find(head);
  ASSERT_NE(at, std::string::npos) << scrape;
  const std::string help = scrape.substr(at, scrape.find('\n', at) - at);
  for (const char* reason : kCloseReasonNames) {
    EXPECT_NE(help.find(std::string(reason) + " ("), std::string::npos) << reason << ": " << help;
    EXPECT_NE(scrape.find(std::string("pellark_connections_closed_total{reason=\"") + reason),
              std::string::npos)
        << reason;
  }
}

// The README's scrape with bash alone (its /dev/tcp), as the quick start
// leaves a machine.
TEST_F(MetricsTest, BashReadsTheScrapeAsTheReadmeDoes) {
  auto daemon = Start();
  const std::string script = dir_.File("scrape.sh");
  WriteFile(script,
            "(exec 3<>/dev/tcp/127.0.0.1/9400; printf 'GET /metrics HTTP/1.0\\r\\n\\r\\n' >&3; "
            "cat <&3) | grep '^pellark_' > " +
                dir_.File("scrape.out") + "\n");
  ASSERT_EQ(std::system(("timeout 10 bash " + script).c_str()), 0);
  const std::string samples = ReadFile(dir_.File("scrape.out"));
  EXPECT_NE(samples.find("pellark_connections_open 0\n"), std::string::npos) << samples;
  EXPECT_NE(samples.find("pellark_heartbeats_total 1\n"), std::string::npos) << samples;
}

TEST_F(MetricsTest, PortInUseEndsTheStartWithStatus1) {
  const Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(kMetricsPort);
  ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken.Get(), 1), 0);
  LaunchOptions options;
  options.args = {"--metrics", "127.0.0.1:9400"};
  DaemonProcess daemon(dir_, options);
  EXPECT_EQ(daemon.ParentStatus().code, 1);
  EXPECT_NE(daemon.Stderr().find("Exception EIdCouldNotBindSocket"), std::string::npos)
      << daemon.Stderr();
}

// A program other than the daemon, ended by its PID.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

bool Installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(MetricsTest, PromtoolFindsTheFormatCleanUnderLoad) {
  REQUIRE_TOOL(Installed("promtool"), "promtool (prometheus)");
  auto daemon = Start();
  // Clients at work while the scrapes are taken: lines, closes, resets.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop.load(); ++i) answered += LoadTest(1, 50);
    });
  }
  ASSERT_TRUE(Eventually([&] { return answered.load() > 0; }, 5s));
  for (int i = 0; i < 5; ++i) {
    const std::string scrape = Scrape();
    const std::size_t body = scrape.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    WriteFile(dir_.File("scrape.txt"), scrape.substr(body + 4));
    const std::string command = "promtool check metrics < " + dir_.File("scrape.txt") + " > " +
                                dir_.File("promtool.txt") + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(dir_.File("promtool.txt"));
  }
  stop.store(true);
  for (std::thread& thread : load) thread.join();
  ExpectSigtermEndsWithStatus0(*daemon);
}

// A Prometheus server scrapes the daemon; its query API then tells the count
// of "test" lines the load client had answered.
TEST_F(MetricsTest, PrometheusReadsTheCommandCount) {
  REQUIRE_TOOL(Installed("prometheus"), "prometheus");
  auto daemon = Start();
  const int answered = LoadTest(4, 250);
  ASSERT_EQ(answered, 1000);
  WriteFile(dir_.File("prometheus.yml"),
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n  - job_name: pellark\n    static_configs:\n"
            "      - targets: ['127.0.0.1:9400']\n");
  const Child prometheus(
      {"prometheus", "--config.file=" + dir_.File("prometheus.yml"),
       "--storage.tsdb.path=" + dir_.File("tsdb"), "--web.listen-address=127.0.0.1:9090"},
      dir_.File("prometheus.log"));
  const std::string query =
      "/api/v1/query?query=pellark_commands_total%7Bcommand%3D%22test%22%2Cjob%3D%22pellark%22%7D";
  std::string last;
  const bool read = Eventually(
      [&] {
        last = HttpGet(9090, query);
        // "value":[<time>,"<count>"]
        const std::size_t at = last.find("\"value\":[");
        const std::size_t count = at == std::string::npos ? at : last.find(",\"", at);
        return count != std::string::npos && std::atoi(last.c_str() + count + 2) == answered;
      },
      60s);
  EXPECT_TRUE(read) << last << "\n" << ReadFile(dir_.File("prometheus.log")).substr(0, 4000);
  ExpectSigtermEndsWithStatus0(*daemon);
}

}  // namespace
}  // namespace pellark::test
