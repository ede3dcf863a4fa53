// Whole-program tests of the metrics endpoint's door against hostile
// clients on the same network: while they hold it, every scrape is answered
// within 2 s, the door holds no more descriptors than its bound, and the
// line service goes on.  Also the addresses it listens on and the one path
// it serves.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/DaemonHarness.h"
#include "tests/MetricsClient.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

// The endpoint's own bound (MetricsEndpoint::kDescriptors).
constexpr int kDoorDescriptors = 40;

class MetricsDoorTest : public WholeProgramTest {
 protected:
  void SetUp() override {
    WholeProgramTest::SetUp();
#ifndef PELLARK_HAS_METRICS
    GTEST_SKIP() << "built without the metrics endpoint";
#endif
    // Room for the hostile clients' descriptors in this process.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  // A daemon in the foreground with the endpoint on `metrics`; each in a
  // directory of its own (a log of its own to wait on).
  std::unique_ptr<DaemonProcess> Start(const std::string& metrics = "127.0.0.1:9400") {
    LaunchOptions options = LaunchOptions::Foreground();
    options.args.insert(options.args.end(), {"--metrics", metrics});
    options.workDir = dir_.File("run" + std::to_string(++runs_));
    ::mkdir(options.workDir.c_str(), 0755);
    auto daemon = std::make_unique<DaemonProcess>(dir_, options);
    EXPECT_TRUE(daemon->WaitForLogLines(2, 10s));  // both doors are open
    return daemon;
  }

 private:
  int runs_ = 0;
};

// Hostile clients that drip bytes: each of `clients` gets `first`, then one
// byte of `drip` a second (on a thread of their own, until the object goes).
class Drippers {
 public:
  Drippers(std::size_t count, const std::string& first, char drip) {
    for (std::size_t i = 0; i < count; ++i) {
      clients_.push_back(Connect(kMetricsPort));
      SendAll(clients_.back().Get(), first);
    }
    thread_ = std::thread([this, drip] {
      // At most a minute of drips; every client gets a byte each second.
      for (int second = 0; second < 60 && !stop_.load(); ++second) {
        for (const Fd& client : clients_) {
          ::send(client.Get(), &drip, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        drips_.fetch_add(1);
        for (int tick = 0; tick < 100 && !stop_.load(); ++tick) std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Drippers() {
    stop_.store(true);
    thread_.join();
  }
  Drippers(const Drippers&) = delete;
  Drippers& operator=(const Drippers&) = delete;

  int Drips() const { return drips_.load(); }

 private:
  std::vector<Fd> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<int> drips_{0};
  std::thread thread_;
};

struct HostileCase {
  const char* name;
  // Starts the hostile clients; what it returns holds them until it goes.
  std::function<std::shared_ptr<void>()> hold;
};

const HostileCase kHostileCases[] = {
    {"two slow bodies of a declared 1,000,000 bytes",
     [] {
       return std::make_shared<Drippers>(
           2, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n", 'b');
     }},
    {"10 idle connections",
     [] {
       auto idle = std::make_shared<std::vector<Fd>>();
       for (int i = 0; i < 10; ++i) idle->push_back(Connect(kMetricsPort));
       return idle;
     }},
    {"2,000 connections at once, held",
     [] { return std::make_shared<std::vector<Fd>>(ConnectAtOnce(kMetricsPort, 2000, 5s)); }},
    {"60 clients sending their headers a byte a second",
     [] { return std::make_shared<Drippers>(60, "G", 'E'); }},
};

TEST_F(MetricsDoorTest, HostileClientsCannotShutTheDoor) {
  for (const HostileCase& hostile : kHostileCases) {
    SCOPED_TRACE(hostile.name);
    auto daemon = Start();
    ASSERT_TRUE(WholeScrape(Scrape()));
    const int before = OpenDescriptors(daemon->Pid());
    {
      const std::shared_ptr<void> held = hostile.hold();
      // Scrapes while the clients hold the door, across more than its idle
      // time-out (2 s): each one answered within 2 s.
      int answered = 0;
      const auto since = std::chrono::steady_clock::now();
      for (int i = 0; i < 40; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string response = Scrape(2s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(WholeScrape(response)) << "scrape " << i << ": " << response.substr(0, 200);
        EXPECT_LT(took, 2s) << "scrape " << i;
        answered += WholeScrape(response);
        if (std::chrono::steady_clock::now() - since > 3s) break;
        std::this_thread::sleep_for(100ms);  // a scraper's pace
      }
      EXPECT_GE(answered, 20);
      const int during = OpenDescriptors(daemon->Pid());
      EXPECT_LE(during, before + kDoorDescriptors) << "the door's own bound";
      // The line service does not notice.
      const Fd client = daemon->ConnectWhenListening();
      EXPECT_EQ(Ask(client, "test\n", 8), "indeed\r\n");
    }
    ExpectSigtermEndsWithStatus0(*daemon);
  }
}

// The door's descriptors are its own: with the line service at its cap
// under a small descriptor limit, a flood of the door still leaves room for
// scrapes, and the line service keeps its held clients.
TEST_F(MetricsDoorTest, TheDoorKeepsItsDescriptorsWhileTheLineServiceIsFull) {
  LaunchOptions options = LaunchOptions::Foreground();
  options.args.insert(options.args.end(), {"--metrics", "127.0.0.1:9400"});
  options.maxDescriptors = 160;
  DaemonProcess daemon(dir_, options);
  ASSERT_TRUE(daemon.WaitForLogLines(2, 10s));
  std::vector<Fd> lines = ConnectAtOnce(9300, 300, 5s);
  ASSERT_TRUE(Eventually(
      [] {
        const std::string scrape = Scrape(2s);
        return Sample(scrape, "pellark_connections_closed_total{reason=\"cap\"}") > 0;
      },
      5s))
      << "the line service is at its cap";
  const std::vector<Fd> flood = ConnectAtOnce(kMetricsPort, 500, 5s);
  for (int i = 0; i < 5; ++i) {
    const std::string scrape = Scrape(2s);
    ASSERT_TRUE(WholeScrape(scrape)) << "scrape " << i << ": " << scrape.substr(0, 200);
    EXPECT_LE(Sample(scrape, "process_open_fds"), 160);
  }
  const Fd held = std::move(lines.front());
  EXPECT_EQ(Ask(held, "test\n", 8), "indeed\r\n") << "a held client is served";
  ExpectSigtermEndsWithStatus0(daemon);
}

// A scrape that sends a body with its request is answered at once: the body
// is never waited for.
TEST_F(MetricsDoorTest, ARequestBodyIsNotWaitedFor) {
  auto daemon = Start();
  const Fd fd = Connect(kMetricsPort);
  const auto start = std::chrono::steady_clock::now();
  const std::string response = HttpRequest(fd, "/metrics", "Content-Length: 1000000\r\n", 2s);
  EXPECT_TRUE(WholeScrape(response)) << response.substr(0, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ExpectSigtermEndsWithStatus0(*daemon);
}

TEST_F(MetricsDoorTest, OnlyTheMetricsPathIsServed) {
  auto daemon = Start();
  const struct {
    const char* target;
    const char* method;
    const char* status;
  } cases[] = {
      {"/metrics", "GET", "200"},  {"/%6detrics", "GET", "200"}, {"/metrics?name=x", "GET", "200"},
      {"/metrics", "HEAD", "200"}, {"/METRICS", "GET", "404"},   {"/metrics%00", "GET", "404"},
      {"/metrics/", "GET", "404"}, {"/metrics/x", "GET", "404"}, {"/", "GET", "404"},
      {"/metricsx", "GET", "404"}, {"/metrics", "POST", "405"},
  };
  for (const auto& c : cases) {
    const std::string response = HttpRequest(Connect(kMetricsPort), c.target, "", 5s, c.method);
    EXPECT_EQ(response.substr(0, 12), std::string("HTTP/1.1 ") + c.status)
        << c.method << " " << c.target;
    EXPECT_EQ(response.find("pellark_") != std::string::npos,
              std::string(c.status) == "200" && std::string(c.method) == "GET")
        << c.method << " " << c.target;
  }
  ExpectSigtermEndsWithStatus0(*daemon);
}

TEST_F(MetricsDoorTest, IpLiteralsOfBothFamiliesAreServed) {
  const struct {
    const char* metrics;
    bool ipv4;
    bool ipv6;
  } cases[] = {
      {"127.0.0.1:9400", true, false},
      {"[::1]:9400", false, true},
      {"[::]:9400", false, true},  // IPv6 only, as the line service's -b ::
      {"9400", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metrics);
    auto daemon = Start(c.metrics);
    EXPECT_EQ(WholeScrape(HttpRequest(Connect(kMetricsPort), "/metrics", "", 5s)), c.ipv4);
    EXPECT_EQ(WholeScrape(HttpRequest(ConnectIpv6(kMetricsPort), "/metrics", "", 5s)), c.ipv6);
    ExpectSigtermEndsWithStatus0(*daemon);
  }
}

}  // namespace
}  // namespace pellark::test
