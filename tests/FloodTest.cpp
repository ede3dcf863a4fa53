// Whole-program tests of hostile numbers of ordinary clients: descriptors,
// threads and input memory, and signals right after a burst.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "net/ConnectionLimits.h"
#include "tests/DaemonHarness.h"
#include "tests/Emulator.h"
#include "tests/MemoryGroup.h"
#include "tests/PrivateNetwork.h"
#include "tests/WholeProgramTest.h"

namespace pellark::test {
namespace {

class FloodTest : public WholeProgramTest {
 protected:
  // Sends "test" on every client at once; returns how many were answered
  // (the others must read the end of the stream and nothing else).
  // The heartbeat lines on a foreground daemon's console.
  static std::size_t ConsoleHeartbeats(const DaemonProcess& daemon) {
    const std::string out = daemon.Stdout();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = out.find("daemon activated at", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  }

  static std::size_t Answered(std::vector<Fd>& clients) {
    for (const Fd& client : clients) SendAll(client.Get(), "test\n");
    std::size_t answered = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const auto read = ReadUntilEnd(clients[i].Get(), 5s, 8);
      if (read.bytes == "indeed\r\n") {
        ++answered;
      } else {
        EXPECT_TRUE(read.eof && read.bytes.empty()) << "client " << i << ": closed, no reply";
        clients[i].Reset();
      }
    }
    std::erase_if(clients, [](const Fd& fd) { return fd.Get() < 0; });
    return answered;
  }
};

// With few descriptors the daemon keeps its own: connections over the cap
// are closed at once, the heartbeat goes on, held clients are served, and a
// place that frees up is taken at once.
TEST_F(FloodTest, DescriptorLimitCapsConnectionsAndTheDaemonLivesOn) {
  LaunchOptions launch;
  launch.maxDescriptors = 64;
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.ParentStatus().Succeeded()) << daemon.Stderr();
  std::vector<Fd> clients = ConnectAtOnce(9300, 100, 5s);
  ASSERT_EQ(clients.size(), 100u) << "the kernel completes every handshake";
  const std::size_t held = Answered(clients);
  EXPECT_GE(held, 30u);
  EXPECT_LT(held, 64u) << "never more than the descriptors allow";
  ASSERT_TRUE(daemon.WaitForLogLines(3, 12s)) << "the next heartbeat still opens the log";
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(Answered(clients), held) << "held clients are still served";
  clients.pop_back();
  Fd probe;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] {
    probe = Connect(9300);
    return SendAll(probe.Get(), "test\n") && ReadBytes(probe.Get(), 8, 1s) == "indeed\r\n";
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ExpectSigtermEndsWithStatus0(daemon);
}

// The descriptor limit lowered from outside while serving (prlimit): the
// cap follows the limit in force, so the log's next open still finds a
// descriptor and the daemon lives on.
TEST_F(FloodTest, DescriptorLimitLoweredWhileServingIsFollowed) {
  DaemonProcess daemon(dir_, LaunchOptions::Foreground());
  ASSERT_TRUE(daemon.WaitForLogLines(2, 5s));
  const rlim_t low = static_cast<rlim_t>(OpenDescriptors(daemon.Pid())) + 40;
  rlimit current{};
  ASSERT_EQ(::prlimit(daemon.Pid(), RLIMIT_NOFILE, nullptr, &current), 0);
  const rlimit lowered{low, current.rlim_max};
  ASSERT_EQ(::prlimit(daemon.Pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  std::vector<Fd> clients = ConnectAtOnce(9300, 100, 5s);
  ASSERT_EQ(clients.size(), 100u);
  const std::size_t held = Answered(clients);
  EXPECT_GE(held, 10u);
  EXPECT_LT(held, 40u) << "never into the room kept below the limit";
  // SIGHUP: the log is made anew at once, which needs a descriptor.
  daemon.Signal(SIGHUP);
  EXPECT_TRUE(Eventually([&] { return ConsoleHeartbeats(daemon) == 2 || !daemon.Running(); }, 5s));
  EXPECT_EQ(daemon.LogLines().size(), 2u) << "the log made anew";
  EXPECT_TRUE(daemon.Running()) << daemon.Stderr();
  EXPECT_EQ(Answered(clients), held) << "held clients are still served";
  ExpectSigtermEndsWithStatus0(daemon);
}

// The descriptor limit lowered from outside under what the daemon holds
// (prlimit): newcomers are refused (even one that takes the number a
// leaving client freed), and since nobody else leaves, the next cycle makes
// its own room by closing the fewest of the newest connections: the
// heartbeat still lands, the daemon lives on and serves the rest.
struct LoweredCase {
  const char* name;
  std::size_t clients;
  long limit;         // > 0: the soft limit; <= 0: that many below what is held
  bool oneComesBack;  // an early client leaves and one connects (refused)
  friend void PrintTo(const LoweredCase& c, std::ostream* out) { *out << c.name; }
};

class DescriptorLimitLoweredTest : public FloodTest,
                                   public ::testing::WithParamInterface<LoweredCase> {};

TEST_P(DescriptorLimitLoweredTest, HeartbeatStillFindsItsDescriptor) {
  const LoweredCase& c = GetParam();
  if (RaiseDescriptorLimit() < c.clients + 100) GTEST_SKIP() << "descriptor limit";
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker that comes with it proves an object's
  // type through a pipe of its own, which a daemon with no free descriptor
  // cannot make: it would take every exception raised meanwhile for a fault.
  GTEST_SKIP() << "the type checker needs descriptors this test takes away";
#endif
  DaemonProcess daemon(dir_, LaunchOptions::Foreground());
  ASSERT_TRUE(daemon.WaitForLogLines(2, 5s));
  std::vector<Fd> clients = ConnectAtOnce(9300, c.clients, 10s);
  ASSERT_EQ(clients.size(), c.clients);
  ASSERT_EQ(Answered(clients), c.clients) << "all held before the limit is lowered";
  const long held = OpenDescriptors(daemon.Pid());
  const rlim_t low = static_cast<rlim_t>(c.limit > 0 ? c.limit : held + c.limit);
  ASSERT_LT(low, static_cast<rlim_t>(held));
  rlimit current{};
  ASSERT_EQ(::prlimit(daemon.Pid(), RLIMIT_NOFILE, nullptr, &current), 0);
  const rlimit lowered{low, current.rlim_max};
  ASSERT_EQ(::prlimit(daemon.Pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  if (c.oneComesBack) {
    // An early client (a low number) leaves; one comes back and is refused.
    clients.erase(clients.begin() + 5);
    ASSERT_TRUE(Eventually([&] { return OpenDescriptors(daemon.Pid()) < held; }, 5s));
    Fd back = Connect(9300);
    ASSERT_GE(back.Get(), 0);
    SendAll(back.Get(), "test\n");
    const auto refused = ReadUntilEnd(back.Get(), 5s, 8);
    EXPECT_TRUE(refused.eof && refused.bytes.empty()) << "refused while room is short";
  }
  // SIGHUP: the log made anew at once, which needs a descriptor.
  daemon.Signal(SIGHUP);
  EXPECT_TRUE(Eventually([&] { return ConsoleHeartbeats(daemon) == 2 || !daemon.Running(); }, 5s));
  EXPECT_TRUE(daemon.Running()) << daemon.Stderr();
  EXPECT_EQ(daemon.LogLines().size(), 2u) << "the log made anew";
  const std::size_t before = clients.size();
  const std::size_t served = Answered(clients);
  // None free below the limit: a cycle's worth closed; one freed by the
  // leaving client: one fewer (or a cycle's worth, had a cycle run first).
  EXPECT_LE(before - served, ConnectionLimits::kCycleDescriptors) << "the fewest needed";
  EXPECT_GE(before - served, ConnectionLimits::kCycleDescriptors - (c.oneComesBack ? 1 : 0));
  ExpectSigtermEndsWithStatus0(daemon);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, DescriptorLimitLoweredTest,
    ::testing::Values(LoweredCase{"To150With200ClientsNobodyLeaves", 200, 150, false},
                      LoweredCase{"To150With200ClientsOneComesBack", 200, 150, true},
                      LoweredCase{"To100BelowHeldWith3000Clients", 3000, -100, true}),
    [](const auto& param) { return std::string(param.param.name); });

// In a memory group of 64 MiB, idle clients by the thousand and then lines
// of 100 KiB without LF: the cap and the budget the daemon fits to the group
// keep it alive (no OOM kill), clients over the cap are closed at once, the
// main loop answers at once, and once they leave a new client is served.
TEST_F(FloodTest, MemoryGroupLimitIsFittedUnder) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory and larger stacks are not what the fit is for";
#endif
  SKIP_UNDER_EMULATOR("its own state for each emulated thread is charged to the group, "
                      "which the fit does not count");
  MemoryGroup group(std::uint64_t{64} << 20);
  if (!group.Usable()) GTEST_SKIP() << "no memory control group can be made here";
  constexpr std::size_t kClients = 3000;
  if (RaiseDescriptorLimit() < kClients + 100) GTEST_SKIP() << "descriptor limit";
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.memoryGroup = group.Path();
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.WaitForLogLines(2, 5s));
  std::vector<Fd> clients = ConnectAtOnce(9300, kClients, 10s);
  ASSERT_EQ(clients.size(), kClients);
  const std::size_t held = Answered(clients);  // those over the cap read the end at once
  EXPECT_GE(held, 500u);
  EXPECT_LT(held, kClients) << "the cap fits the group";
  const std::string line(100 * 1024, 'l');
  for (const Fd& client : clients) SendAll(client.Get(), line);
  // SIGHUP: the main loop makes the log anew at once (a second heartbeat
  // on the console).
  daemon.Signal(SIGHUP);
  EXPECT_TRUE(Eventually([&] { return ConsoleHeartbeats(daemon) == 2 || !daemon.Running(); }, 5s));
  EXPECT_TRUE(daemon.Running());
  EXPECT_FALSE(group.OomKilled());
  clients.clear();
  Fd next;
  EXPECT_TRUE(Eventually(
      [&] {
        next = Connect(9300);
        return SendAll(next.Get(), "test\n") && ReadBytes(next.Get(), 8, 1s) == "indeed\r\n";
      },
      10s));
  ExpectSigtermEndsWithStatus0(daemon);
}

// --idle-timeout: a client that sends nothing for that long is closed, one
// that never sent a byte as well as one in the middle of a line; its place
// is free again.
TEST_F(FloodTest, IdleTimeoutClosesSilentClients) {
  LaunchOptions launch;
  launch.args = {"--idle-timeout", "0.3", "--max-connections", "2"};
  DaemonProcess daemon(dir_, launch);
  Fd silent = daemon.ConnectWhenListening();
  Fd halfway = Connect(9300);
  EXPECT_EQ(Ask(halfway, "test\n", 8), "indeed\r\n");
  ASSERT_TRUE(SendAll(halfway.Get(), "tes"));
  const auto started = std::chrono::steady_clock::now();
  const auto silentRead = ReadUntilEnd(silent.Get(), 5s);
  const auto halfwayRead = ReadUntilEnd(halfway.Get(), 5s);
  EXPECT_TRUE(silentRead.eof && silentRead.bytes.empty());
  EXPECT_TRUE(halfwayRead.eof && halfwayRead.bytes.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << "not before its time";
  Fd next = Connect(9300);
  EXPECT_EQ(Ask(next, "test\n", 8), "indeed\r\n") << "the places are free again";
  ExpectSigtermEndsWithStatus0(daemon);
}

// --idle-timeout covers replies too: a client that keeps sending and never
// reads leaves its thread in a send that makes no progress; the time-out
// ends it there, and its place is free again.
TEST_F(FloodTest, IdleTimeoutClosesAClientThatSendsAndStopsReading) {
  LaunchOptions launch;
  launch.args = {"--idle-timeout", "0.3", "--max-connections", "1"};
  DaemonProcess daemon(dir_, launch);
  Fd greedy = daemon.ConnectWhenListening();
  const int small = 4096;
  ::setsockopt(greedy.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Requests until nothing more goes: the daemon waits in a send.
  std::string requests;
  for (int i = 0; i < 8192; ++i) requests += "test\n";
  for (int round = 0; round < 10000; ++round) {
    if (::send(greedy.Get(), requests.data(), requests.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
      continue;
    pollfd room{greedy.Get(), POLLOUT, 0};
    if (::poll(&room, 1, 200) == 0) break;  // stuck: the daemon stopped reading
  }
  // The only place is the greedy client's until the time-out frees it.
  const bool answered = Eventually(
      [&] {
        Fd next = Connect(9300);
        return Ask(next, "test\n", 8) == "indeed\r\n";
      },
      10s);
  EXPECT_TRUE(answered) << "the stalled client kept its place";
  ExpectSigtermEndsWithStatus0(daemon);
}

TEST_F(FloodTest, MaxConnectionsLowersTheCap) {
  LaunchOptions launch;
  launch.args = {"--max-connections", "5"};
  DaemonProcess daemon(dir_, launch);
  std::vector<Fd> clients = ConnectAtOnce(9300, 8, 5s);
  ASSERT_EQ(clients.size(), 8u);
  EXPECT_EQ(Answered(clients), 5u);
  ExpectSigtermEndsWithStatus0(daemon);
}

// The budget for all pending input together: the client whose unfinished
// line would pass it is closed; one within its share keeps every byte.
TEST_F(FloodTest, PendingInputBudgetClosesTheGrowingClient) {
  LaunchOptions launch;
  launch.args = {"--max-pending-input", "512k"};
  DaemonProcess daemon(dir_, launch);
  Fd modest = Connect(9300);
  ASSERT_TRUE(SendAll(modest.Get(), std::string(100000, 'm')));
  std::this_thread::sleep_for(50ms);  // no event to wait for: the bytes sit in the daemon
  Fd greedy = Connect(9300);
  std::thread flood([&] { SendAll(greedy.Get(), std::string(1 << 20, 'g')); });
  const auto read = ReadUntilEnd(greedy.Get(), 5s);
  EXPECT_TRUE(read.eof);
  EXPECT_EQ(read.bytes, "");
  ::shutdown(greedy.Get(), SHUT_RDWR);
  flood.join();
  ASSERT_TRUE(SendAll(modest.Get(), "\ntest\n"));
  EXPECT_EQ(ReadBytes(modest.Get(), 8, 3s), "indeed\r\n") << "the modest client is whole";
  ExpectSigtermEndsWithStatus0(daemon);
}

// The budget counts input held, not the storage behind it: a line of 90%
// of the budget passes, and so do many clients holding their share at once
// (their lines arrive in pieces, so their storage grows step by step).
TEST_F(FloodTest, PendingInputBudgetCountsInputNotStorage) {
  LaunchOptions launch;
  launch.args = {"--max-pending-input", "1M"};
  DaemonProcess daemon(dir_, launch);
  {
    Fd large = daemon.ConnectWhenListening();
    const std::size_t ninety = (std::size_t{1} << 20) * 9 / 10;
    ASSERT_TRUE(SendAll(large.Get(), std::string(ninety, 'L')));
    ASSERT_TRUE(SendAll(large.Get(), "\ntest\n"));
    EXPECT_EQ(ReadBytes(large.Get(), 8, 5s), "indeed\r\n") << "a line of 90% of the budget";
  }
  constexpr int kClients = 64;
  const std::string half(7 * 1024, 'h');  // 64 x 14 KiB: 87.5% of the budget
  std::vector<Fd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect(9300));
    ASSERT_TRUE(SendAll(clients.back().Get(), half));
  }
  // The first halves are in before any second one: each line's storage
  // grows while the others hold theirs.
  for (Fd& client : clients) ASSERT_TRUE(SendAll(client.Get(), "x"));
  for (Fd& client : clients) ASSERT_TRUE(SendAll(client.Get(), half + "\ntest\n"));
  int answered = 0;
  for (Fd& client : clients) answered += ReadBytes(client.Get(), 8, 5s) == "indeed\r\n";
  EXPECT_EQ(answered, kClients);
  ExpectSigtermEndsWithStatus0(daemon);
}

// A connection's place under --max-connections is free again as soon as
// the connection is closed, not once its thread has ended: a client that
// reconnects right after its close is served.
TEST_F(FloodTest, ImmediateReconnectsAtTheCapAreServed) {
  LaunchOptions launch;
  launch.args = {"--max-connections", "1"};
  DaemonProcess daemon(dir_, launch);
  {
    const Fd first = daemon.ConnectWhenListening();
    ::shutdown(first.Get(), SHUT_WR);
    ASSERT_TRUE(ReadUntilEnd(first.Get(), 5s).eof);
  }
  constexpr int kRounds = 300;
  int served = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Fd client = Connect(9300);
    served += Ask(client, "test\n", 8) == "indeed\r\n";
    // The client ends its stream and waits for the server's end: from
    // then on the place is free, though the thread may not have ended.
    ::shutdown(client.Get(), SHUT_WR);
    EXPECT_TRUE(ReadUntilEnd(client.Get(), 5s).eof);
  }
  EXPECT_EQ(served, kRounds);
  ExpectSigtermEndsWithStatus0(daemon);
}

// With the thread limit reached before any connection ended, the first to
// end once killed the daemon: ending a thread needed a new one.  Threads
// are counted per user, so the daemon runs as a user of its own.
TEST_F(FloodTest, ConnectionsEndingAtTheThreadLimitAreHarmless) {
  if (!HostRoot()) GTEST_SKIP() << "needs root to run the daemon as a user of its own";
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0777), 0);
  LaunchOptions launch;
  launch.uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
  launch.maxProcesses = 40;
  DaemonProcess daemon(dir_, launch);
  ASSERT_TRUE(daemon.ParentStatus().Succeeded()) << daemon.Stderr();
  std::vector<Fd> held;
  for (int i = 0; i < 100; ++i) {
    Fd client = Connect(9300);
    ASSERT_GE(client.Get(), 0);
    if (!SendAll(client.Get(), "test\n") || ReadBytes(client.Get(), 8, 3s) != "indeed\r\n") break;
    held.push_back(std::move(client));
  }
  ASSERT_GT(held.size(), 10u);
  ASSERT_LT(held.size(), 40u) << "the limit was never reached";
  held.pop_back();  // the first connection to end at the limit
  held.pop_back();
  ASSERT_TRUE(Eventually([&] {
    Fd probe = Connect(9300);
    return SendAll(probe.Get(), "test\n") && ReadBytes(probe.Get(), 8, 1s) == "indeed\r\n";
  })) << "a place freed by an ended connection is served again";
  EXPECT_TRUE(daemon.Running());
  ExpectSigtermEndsWithStatus0(daemon);
}

// ThreadSanitizer's runtime holds a signal until the thread it lands on
// reaches one of its own checkpoints, which can take a second.
#if defined(__SANITIZE_THREAD__)
constexpr auto kSignalBound = 3s;
#else
constexpr auto kSignalBound = 1s;
#endif

// The signals must reach the main thread's pause at once, however many
// connection threads have just been made.
TEST_F(FloodTest, SignalsRightAfterABurstActAtOnce) {
  for (int trial = 0; trial < 10; ++trial) {
    TempDir dir;
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.ParentStatus().Succeeded());
    std::vector<Fd> clients = ConnectAtOnce(9300, 30, 5s);
    for (const Fd& client : clients) SendAll(client.Get(), "test\n");
    if (trial % 2 == 0) {
      // A line of our own in the log: the recreation empties it.
      { std::ofstream(daemon.LogPath(), std::ios::app) << "marker\n"; }
      daemon.Signal(SIGHUP);
      EXPECT_TRUE(Eventually(
          [&] {
            const std::string log = ReadFile(daemon.LogPath());
            return log.find("marker") == std::string::npos && daemon.LogLines().size() == 2;
          },
          kSignalBound))
          << "trial " << trial << ": the log was not recreated at once";
    }
    const auto sent = std::chrono::steady_clock::now();
    const auto status = daemon.Terminate(kSignalBound);
    ASSERT_TRUE(status.has_value()) << "trial " << trial << ": SIGTERM did not act at once";
    EXPECT_TRUE(status->Succeeded());
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kSignalBound);
  }
}

}  // namespace
}  // namespace pellark::test
