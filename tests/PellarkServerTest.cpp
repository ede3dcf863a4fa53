#include "server/PellarkServer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/Console.h"
#include "net/IdExceptions.h"
#include "net/SocketOps.h"
#include "tests/NetTestSupport.h"
#include "tests/PrivateNetwork.h"
#include "tests/TestSupport.h"

namespace pellark {
namespace {

using namespace std::chrono_literals;
using test::Connect;
using test::Fd;
using test::OpenDescriptors;
using test::ReadBytes;
using test::ReadUntilEnd;
using test::SendAll;

// A TPellarkServer on port 9300 of this test's own network namespace, with
// the console stream led into a file.
class PellarkServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    MutexLock lock(ConsoleLock);
    ConsoleStream().Bind(console_);
    ConsoleStream().OpenNew();
  }
  void TearDown() override {
    server_.reset();
    MutexLock lock(ConsoleLock);
    ConsoleStream().Close();
    ConsoleStream().Bind("");
  }
  // The console lines so far (the stream is written out first).
  std::string Console() {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Close();
    ConsoleStream().OpenAppend();
    return test::ReadFile(console_);
  }
  void Start() { server_ = std::make_unique<TPellarkServer>(); }

  test::TempDir dir_;
  std::string console_ = dir_.File("console.txt");
  std::unique_ptr<TPellarkServer> server_;
};

struct CommandCase {
  const char* name;
  std::vector<std::string> segments;
  const char* reply;  // everything the client receives
  int consoleLines;   // "Test command received" lines
};
// Names the case in test listings (the bytes of the struct would change
// from run to run).
void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandTest : public PellarkServerTest, public ::testing::WithParamInterface<CommandCase> {};

// Each case is followed by a plain "test": its "indeed" must be the next (and
// only other) reply, which shows that the connection is still open and that
// the case itself brought exactly `reply`.
TEST_P(CommandTest, RepliesExactly) {
  const CommandCase& c = GetParam();
  Start();
  Fd client = Connect(TPellarkServer::kPort);
  for (const std::string& segment : c.segments) {
    ASSERT_TRUE(SendAll(client.Get(), segment));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(SendAll(client.Get(), "test\n"));
  const std::string expected = std::string(c.reply) + "indeed\r\n";
  EXPECT_EQ(ReadBytes(client.Get(), expected.size()), expected);
  EXPECT_EQ(ReadUntilEnd(client.Get(), 100ms).bytes, "") << "nothing more";
  std::string console;
  for (int i = 0; i <= c.consoleLines; ++i) console += "Test command received\n";
  EXPECT_EQ(Console(), console);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTest,
    ::testing::Values(CommandCase{"TestCrLf", {"test\r\n"}, "indeed\r\n", 1},
                      CommandCase{"TestLf", {"test\n"}, "indeed\r\n", 1},
                      CommandCase{"Pipelined", {"test\ntest\n"}, "indeed\r\nindeed\r\n", 2},
                      CommandCase{"Split", {"te", "st\n"}, "indeed\r\n", 1},
                      CommandCase{"Capitals", {"TEST\n", "SHUTDOWN\n"}, "", 0},
                      CommandCase{"CapitalFirst", {"Test\n", "Shutdown\n"}, "", 0},
                      CommandCase{"BlankBefore", {" test\n", " shutdown\n"}, "", 0},
                      CommandCase{"BlankAfter", {"test \n", "shutdown \n"}, "", 0},
                      CommandCase{"TabInside", {"te\tst\n", "shut\tdown\n"}, "", 0},
                      CommandCase{"CrCrLf", {"test\r\r\n", "shutdown\r\r\n"}, "", 0},
                      CommandCase{"EmptyLines", {"\n", "\r\n"}, "", 0},
                      CommandCase{"NulBytes", {std::string("test\0\n", 6)}, "", 0},
                      CommandCase{"HighBytes", {"\x80\xff\xfe\n"}, "", 0},
                      CommandCase{"Prefix", {"testtest\n", "tes\n"}, "", 0}),
    [](const auto& param) { return std::string(param.param.name); });

// A reply held back for the next one (another complete line was pending
// when it was written) leaves before the connection waits for more input,
// also while an unfinished line is pending then.  Unpushed, only the
// kernel's probe timer would send it, one retransmission floor later: that
// floor is raised to 10 s here, so a prompt reply under any load arrives far
// inside the 3 s bound and a held one far outside it.  The client still holds
// the rest of its line meanwhile, and no idle time-out is set.
struct HeldReplyCase {
  const char* name;
  const char* request;  // one segment: "test", a line with no reply, more
  const char* rest;     // what the client sends after the reply came
};
void PrintTo(const HeldReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class HeldReplyTest : public PellarkServerTest,
                      public ::testing::WithParamInterface<HeldReplyCase> {};

TEST_P(HeldReplyTest, LeavesBeforeTheConnectionWaits) {
  const HeldReplyCase& c = GetParam();
  if (::access("/proc/sys/net/ipv4/tcp_rto_min_us", F_OK) != 0) {
    GTEST_SKIP() << "no net.ipv4.tcp_rto_min_us (Linux 6.11 and later) to lengthen the timer with";
  }
  std::string why;
  ASSERT_TRUE(test::SetRetransmitFloor(10s, why)) << why;
  Start();
  Fd client = Connect(TPellarkServer::kPort);
  ASSERT_TRUE(SendAll(client.Get(), c.request));
  EXPECT_EQ(ReadBytes(client.Get(), 8, 3s), "indeed\r\n") << "held while the connection waited";
  ASSERT_TRUE(SendAll(client.Get(), c.rest));
  EXPECT_EQ(ReadBytes(client.Get(), 8, 3s), "indeed\r\n") << "the connection went on";
  EXPECT_EQ(Console(), "Test command received\nTest command received\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldReplyTest,
    ::testing::Values(HeldReplyCase{"UnfinishedLinePending", "test\nother\nte", "st\n"},
                      HeldReplyCase{"NothingPending", "test\nother\n", "test\n"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PellarkServerTest, ListensOnEveryAddressOfPort9300) {
  Start();
  EXPECT_TRUE(server_->TCPServer->Active());
  EXPECT_EQ(server_->TCPServer->BindingPort(0), TPellarkServer::kPort);
  Fd client = Connect(TPellarkServer::kPort);
  EXPECT_GE(client.Get(), 0);
  EXPECT_EQ(ReadUntilEnd(client.Get(), 100ms).bytes, "") << "no greeting";
}

TEST_F(PellarkServerTest, TestThenHalfCloseStillGetsTheReply) {
  Start();
  Fd client = Connect(TPellarkServer::kPort);
  ASSERT_TRUE(SendAll(client.Get(), "test\n"));
  ::shutdown(client.Get(), SHUT_WR);
  const auto read = ReadUntilEnd(client.Get());
  EXPECT_EQ(read.bytes, "indeed\r\n");
  EXPECT_TRUE(read.eof);
}

TEST_F(PellarkServerTest, IncompleteLineThenCloseGetsNothing) {
  Start();
  Fd client = Connect(TPellarkServer::kPort);
  ASSERT_TRUE(SendAll(client.Get(), "test"));
  ::shutdown(client.Get(), SHUT_WR);
  const auto read = ReadUntilEnd(client.Get());
  EXPECT_EQ(read.bytes, "");
  EXPECT_TRUE(read.eof);
  EXPECT_EQ(Console(), "");
}

TEST_F(PellarkServerTest, ShutdownRepliesClosesEveryoneAndDeactivatesAfterTheWait) {
  Start();
  Fd other = Connect(TPellarkServer::kPort);
  Fd sender = Connect(TPellarkServer::kPort);
  ASSERT_TRUE(SendAll(other.Get(), "te"));  // unfinished, never answered
  ASSERT_TRUE(SendAll(sender.Get(), "shutdown\ntest\n"));
  const auto started = std::chrono::steady_clock::now();
  const auto read = ReadUntilEnd(sender.Get(), 2s);
  EXPECT_EQ(read.bytes, "Shutting down\r\n") << "the test after it is not handled";
  EXPECT_TRUE(read.eof);
  const auto otherRead = ReadUntilEnd(other.Get(), 2s);
  EXPECT_EQ(otherRead.bytes, "");
  EXPECT_TRUE(otherRead.eof);
  EXPECT_LT(Connect(TPellarkServer::kPort).Get(), 0) << "new connections are refused";
  EXPECT_TRUE(server_->TCPServer->Active()) << "still true during the 5 s wait";
  while (server_->TCPServer->Active() && std::chrono::steady_clock::now() - started < 8s) {
    std::this_thread::sleep_for(20ms);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(server_->TCPServer->Active());
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
  EXPECT_EQ(Console(), "Server is shutting down\n");
}

// The settings' hook hears of a "shutdown" that stops the server once, after
// the reply has left and while the server is still active, with the peer's
// address and port; a refused one never reaches it.
TEST_F(PellarkServerTest, OnShutdownIsCalledOnceForAShutdownThatStopsTheServer) {
  for (const ShutdownRule rule : {ShutdownRule::Any, ShutdownRule::Local, ShutdownRule::Off}) {
    std::atomic<int> calls{0};
    std::atomic<bool> activeAtTheCall{false};
    std::atomic<bool> peerNamed{false};
    std::string expectedPeer;  // set before the server can call the hook
    TPellarkSettings settings;
    settings.Shutdown = rule;
    settings.OnShutdown = [&](const std::string& peer) {
      activeAtTheCall = server_->TCPServer->Active();
      peerNamed = peer == expectedPeer;
      ++calls;
    };
    server_ = std::make_unique<TPellarkServer>(settings);
    Fd client = Connect(TPellarkServer::kPort);
    std::string ip;
    std::uint16_t port = 0;
    ASSERT_TRUE(LocalEndpoint(client.Get(), ip, port));
    expectedPeer = ip + ":" + std::to_string(port);
    ASSERT_TRUE(SendAll(client.Get(), "shutdown\ntest\n"));
    if (rule == ShutdownRule::Off) {
      EXPECT_EQ(ReadBytes(client.Get(), 8, 2s), "indeed\r\n");
      EXPECT_EQ(calls.load(), 0);
    } else {
      EXPECT_EQ(ReadUntilEnd(client.Get(), 2s).bytes, "Shutting down\r\n");
      EXPECT_TRUE(test::Eventually([&] { return calls.load() == 1; }));
      EXPECT_TRUE(activeAtTheCall.load());
      EXPECT_TRUE(peerNamed.load()) << expectedPeer;
    }
    server_.reset();
    EXPECT_LE(calls.load(), 1);
  }
}

TEST_F(PellarkServerTest, TestThenShutdownInOneSegment) {
  Start();
  Fd client = Connect(TPellarkServer::kPort);
  ASSERT_TRUE(SendAll(client.Get(), "test\nshutdown\n"));
  const auto read = ReadUntilEnd(client.Get(), 2s);
  EXPECT_EQ(read.bytes, "indeed\r\nShutting down\r\n");
  EXPECT_TRUE(read.eof);
}

TEST_F(PellarkServerTest, TwoSimultaneousShutdownsDeactivateOnce) {
  Start();
  Fd a = Connect(TPellarkServer::kPort);
  Fd b = Connect(TPellarkServer::kPort);
  ASSERT_TRUE(test::Eventually([&] { return server_->TCPServer->PeerCount() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  std::thread sendA([&] { SendAll(a.Get(), "shutdown\n"); });
  std::thread sendB([&] { SendAll(b.Get(), "shutdown\n"); });
  sendA.join();
  sendB.join();
  const auto readA = ReadUntilEnd(a.Get(), 2s);
  const auto readB = ReadUntilEnd(b.Get(), 2s);
  EXPECT_TRUE(readA.eof && readB.eof);
  // Each got the reply whole or nothing, and at least one got it.
  for (const auto& r : {readA.bytes, readB.bytes}) {
    EXPECT_TRUE(r == "" || r == "Shutting down\r\n") << r;
  }
  EXPECT_FALSE(readA.bytes.empty() && readB.bytes.empty());
  // Releasing while the deactivation may still run is safe and waits for it.
  server_.reset();
  // One deactivation waits its 5 s; two in a row would take 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "deactivated more than once";
}

TEST_F(PellarkServerTest, SecondServerFailsToBindAndLeavesNoSocket) {
  Start();
  const int before = OpenDescriptors();
  try {
    TPellarkServer second;
    FAIL() << "expected EIdCouldNotBindSocket";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_STREQ(e.ClassName(), "EIdCouldNotBindSocket");
    EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(PellarkServerTest, RestartsAtOnceDespiteTimeWait) {
  Start();
  {
    Fd client = Connect(TPellarkServer::kPort);
    ASSERT_TRUE(SendAll(client.Get(), "test\n"));
    EXPECT_EQ(ReadBytes(client.Get(), 8), "indeed\r\n");
    server_.reset();  // the server closes first: its side enters TIME_WAIT
    EXPECT_TRUE(ReadUntilEnd(client.Get()).eof);
  }
  EXPECT_NO_THROW(Start());
  Fd client = Connect(TPellarkServer::kPort);
  ASSERT_TRUE(SendAll(client.Get(), "test\n"));
  EXPECT_EQ(ReadBytes(client.Get(), 8), "indeed\r\n");
}

TEST_F(PellarkServerTest, DestroyingWithClientsConnectedClosesThem) {
  Start();
  std::vector<Fd> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(Connect(TPellarkServer::kPort));
  // All accepted and served before the destruction: a connection still in
  // the kernel's accept queue would be reset by the close of the listener.
  ASSERT_TRUE(test::Eventually([&] { return server_->TCPServer->PeerCount() == 20; }, 10s));
  const auto started = std::chrono::steady_clock::now();
  server_.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 500ms) << "one poll interval in deactivation and one in destruction";
  EXPECT_LT(took, 3s);
  for (Fd& client : clients) EXPECT_TRUE(ReadUntilEnd(client.Get()).eof);
}

}  // namespace
}  // namespace pellark
