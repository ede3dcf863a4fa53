#include "net/TIdTCPServer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ostream>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/EInOutError.h"
#include "net/IdExceptions.h"
#include "tests/NetTestSupport.h"
#include "tests/TestSupport.h"

namespace pellark {
namespace {

using namespace std::chrono_literals;
using test::Connect;
using test::Eventually;
using test::Fd;
using test::OpenDescriptors;
using test::ReadUntilEnd;
using test::SendAll;

// What happened on one connection, in order, recorded from its peer thread.
struct ConnectionLog {
  std::vector<std::string> events;
  bool openAtDisconnect = false;
  bool hadConnectionAtDisconnect = false;
};

// A component on 127.0.0.1 with an ephemeral port whose OnExecute echoes
// every line, and which records the events of every connection.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = TIdTCPServer::Create();
    server_->AddBinding("127.0.0.1", 0);
    server_->TerminateWaitTime = 1000;
    server_->ThreadMgr = manager_;
    server_->OnConnect = [this](TIdPeerThread& thread) {
      thread_local bool used = false;  // fresh on every new OS thread
      if (used) reused_ = true;
      used = true;
      Record(thread, "connect");
      if (raiseOnConnect_) throw std::runtime_error("connect failed");
    };
    server_->OnExecute = [this](TIdPeerThread& thread) {
      Record(thread, "execute");
      if (execute_) {
        execute_(thread);
        return;
      }
      const std::string line = thread.Connection()->ReadLine();
      if (!line.empty()) thread.Connection()->WriteLine(line);
    };
    server_->OnDisconnect = [this](TIdPeerThread& thread) {
      Record(thread, "disconnect");
      MutexLock lock(logsLock_);
      ConnectionLog& log = logs_[Id(thread)];
      log.hadConnectionAtDisconnect = thread.Connection() != nullptr;
      log.openAtDisconnect = thread.Connection() != nullptr && thread.Connection()->IsOpen();
      ++disconnects_;
    };
  }
  void TearDown() override { server_.Reset(); }

  void Activate() {
    server_->SetActive(true);
    port_ = server_->BindingPort(0);
  }

  // A per-connection id: OnConnect runs first on the connection's thread.
  int Id(TIdPeerThread&) {
    thread_local int id = 0;
    if (id == 0) id = ++nextId_;
    return id;
  }
  void Record(TIdPeerThread& thread, const char* event) {
    const int id = Id(thread);
    MutexLock lock(logsLock_);
    logs_[id].events.push_back(event);
  }
  std::map<int, ConnectionLog> Logs() {
    MutexLock lock(logsLock_);
    return logs_;
  }
  bool AllEnded(int connections) {
    return Eventually([&] {
      return disconnects_ == connections && server_->PeerCount() == 0 &&
             server_->ConnectionCount() == 0 && manager_->ActiveThreadCount() == 0;
    });
  }

  std::shared_ptr<TIdThreadMgrDefault> manager_ = std::make_shared<TIdThreadMgrDefault>();
  TIdTCPServer::Handle server_;
  std::uint16_t port_ = 0;
  std::function<void(TIdPeerThread&)> execute_;
  bool raiseOnConnect_ = false;
  std::atomic<int> nextId_{0};
  std::atomic<int> disconnects_{0};
  std::atomic<bool> reused_{false};
  Mutex logsLock_;
  std::map<int, ConnectionLog> logs_ GUARDED_BY(logsLock_);
};

TEST_F(ServerFixture, ActivationListensAndReadsThePortBack) {
  EXPECT_FALSE(server_->Active());
  Activate();
  EXPECT_TRUE(server_->Active());
  EXPECT_NE(port_, 0);
  Fd client = Connect(port_);
  ASSERT_TRUE(SendAll(client.Get(), "hello\n"));
  EXPECT_EQ(test::ReadBytes(client.Get(), 7), "hello\r\n");
}

TEST_F(ServerFixture, EventsInOrderOncePerConnection) {
  Activate();
  {
    Fd client = Connect(port_);
    ASSERT_TRUE(SendAll(client.Get(), "a\nb\nc\n"));
    EXPECT_EQ(test::ReadBytes(client.Get(), 9), "a\r\nb\r\nc\r\n");
  }
  ASSERT_TRUE(AllEnded(1));
  const auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  const ConnectionLog& log = logs.begin()->second;
  // Three lines, then the read that meets the end of the stream.
  EXPECT_EQ(log.events, (std::vector<std::string>{"connect", "execute", "execute", "execute",
                                                  "execute", "disconnect"}));
  EXPECT_TRUE(log.hadConnectionAtDisconnect);
}

TEST_F(ServerFixture, DisconnectRunsOnceWhenConnectRaises) {
  raiseOnConnect_ = true;
  Activate();
  Fd client = Connect(port_);
  const auto read = ReadUntilEnd(client.Get());
  EXPECT_TRUE(read.eof);
  EXPECT_EQ(read.bytes, "") << "a peer thread sends nothing of its own accord";
  ASSERT_TRUE(AllEnded(1));
  EXPECT_EQ(Logs().begin()->second.events, (std::vector<std::string>{"connect", "disconnect"}));
}

struct FilterCase {
  const char* name;
  std::function<void()> raise;
  bool consumed;           // OnExecute is called again
  bool closedByTheFilter;  // the connection was closed before OnDisconnect
};
// Names the case in test listings (the bytes of the struct would change
// from run to run).
void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.name;
}

class ExceptionFilterTest : public ServerFixture,
                            public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ExceptionFilterTest, SortsWhatLeavesOnExecute) {
  const FilterCase& c = GetParam();
  execute_ = [&](TIdPeerThread&) {
    thread_local int calls = 0;
    if (++calls == 1) c.raise();
    throw EIdConnClosedGracefully();  // second call: end the connection
  };
  Activate();
  Fd client = Connect(port_);
  EXPECT_TRUE(ReadUntilEnd(client.Get()).eof);
  ASSERT_TRUE(AllEnded(1));
  const ConnectionLog log = Logs().begin()->second;
  // A consumed error lets OnExecute run again; any other ends the thread.
  const std::vector<std::string> expected =
      c.consumed ? std::vector<std::string>{"connect", "execute", "execute", "disconnect"}
                 : std::vector<std::string>{"connect", "execute", "disconnect"};
  EXPECT_EQ(log.events, expected);
  EXPECT_EQ(log.openAtDisconnect, !c.closedByTheFilter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionFilterTest,
    ::testing::Values(
        FilterCase{"Reset104", [] { throw EIdSocketError(ECONNRESET); }, false, true},
        FilterCase{"Aborted103", [] { throw EIdSocketError(ECONNABORTED); }, false, true},
        FilterCase{"OtherSocketError", [] { throw EIdSocketError(ETIMEDOUT); }, true, false},
        FilterCase{"ClosedSocket", [] { throw EIdClosedSocket(); }, true, false},
        FilterCase{"Graceful", [] { throw EIdConnClosedGracefully(); }, false, false},
        FilterCase{"InOutError", [] { throw EInOutError(5); }, false, false},
        FilterCase{"AnyOther", [] { throw std::runtime_error("x"); }, false, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ServerFixture, NoExecuteHandlerEndsTheThread) {
  server_->OnExecute = nullptr;
  Activate();
  Fd client = Connect(port_);
  EXPECT_TRUE(ReadUntilEnd(client.Get()).eof);
  ASSERT_TRUE(AllEnded(1));
  EXPECT_EQ(Logs().begin()->second.events, (std::vector<std::string>{"connect", "disconnect"}));
}

TEST_F(ServerFixture, ClientsThatCloseOrResetAtOnceLeaveNothingBehind) {
  Activate();
  Connect(port_).Reset();
  Fd reset = Connect(port_);
  test::SetResetOnClose(reset.Get());
  reset.Reset();
  ASSERT_TRUE(AllEnded(2));
  for (const auto& [id, log] : Logs()) {
    EXPECT_EQ(log.events.front(), "connect");
    EXPECT_EQ(log.events.back(), "disconnect");
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "disconnect"), 1);
  }
}

TEST_F(ServerFixture, HundredClientsGetHundredNewThreads) {
  std::set<long> threadIds;
  Mutex idsLock;
  auto baseConnect = server_->OnConnect;
  server_->OnConnect = [&](TIdPeerThread& thread) {
    baseConnect(thread);
    MutexLock lock(idsLock);
    threadIds.insert(::syscall(SYS_gettid));
  };
  Activate();
  std::vector<Fd> clients;
  // One at a time: a burst would overflow the backlog of 5, and the kernel
  // answers that by dropping SYNs, which costs the client a second or more.
  for (std::size_t i = 0; i < 100; ++i) {
    clients.push_back(Connect(port_));
    ASSERT_TRUE(Eventually([&] { return server_->PeerCount() == i + 1; }));
  }
  // Listed peers run OnConnect a moment later; all 100 live at once.
  EXPECT_TRUE(Eventually([&] {
    MutexLock lock(idsLock);
    return threadIds.size() == 100u;
  }));
  // One ending does not disturb the others.
  clients[0].Reset();
  ASSERT_TRUE(Eventually([&] { return server_->PeerCount() == 99; }));
  for (int i = 1; i < 100; ++i) {
    ASSERT_TRUE(SendAll(clients[i].Get(), "ping\n"));
    EXPECT_EQ(test::ReadBytes(clients[i].Get(), 6), "ping\r\n") << i;
  }
  clients.clear();
  ASSERT_TRUE(AllEnded(100));
  Fd late = Connect(port_);
  ASSERT_TRUE(SendAll(late.Get(), "x\n"));
  EXPECT_EQ(test::ReadBytes(late.Get(), 3), "x\r\n");
  EXPECT_FALSE(reused_) << "a thread served two connections";
}

TEST_F(ServerFixture, PortInUseFailsWithCouldNotBindAndLeavesNoSocket) {
  Activate();
  const int before = OpenDescriptors();
  auto second = TIdTCPServer::Create();
  second->AddBinding("127.0.0.1", port_);
  try {
    second->SetActive(true);
    FAIL() << "expected EIdCouldNotBindSocket";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(second->Active());
  second.Reset();
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(ServerFixture, BadAddressFailsWithSocketError) {
  server_ = TIdTCPServer::Create();
  server_->AddBinding("192.0.2.1", 0);  // not an address of this machine
  try {
    server_->SetActive(true);
    FAIL() << "expected EIdSocketError";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), EADDRNOTAVAIL);
    EXPECT_EQ(e.Message(), "Socket Error # 99\r\nCannot assign requested address.");
  }
}

TEST_F(ServerFixture, DeactivationClosesEveryoneAndRefusesNewcomers) {
  Activate();
  std::vector<Fd> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect(port_));
  ASSERT_TRUE(Eventually([&] { return server_->PeerCount() == 3; }));
  auto stopping = std::async(std::launch::async, [&] { server_->SetActive(false); });
  for (Fd& client : clients) {
    const auto read = ReadUntilEnd(client.Get(), 900ms);
    EXPECT_TRUE(read.eof) << "closed before the wait, not after it";
    EXPECT_EQ(read.bytes, "");
  }
  EXPECT_TRUE(server_->Active()) << "true during the whole deactivation";
  EXPECT_FALSE(Connect(port_).Get() >= 0) << "refused from the start of deactivation";
  stopping.get();
  EXPECT_FALSE(server_->Active());
}

// The deactivation's wait for the peers lasts at least one poll interval and
// ends as the last peer leaves, not at the next 250 ms step: here the one
// peer, deaf to the close, leaves 260 ms in, just past the first step.
TEST_F(ServerFixture, DeactivationEndsAsTheLastPeerLeaves) {
  std::promise<void> leave;
  std::shared_future<void> left = leave.get_future().share();
  execute_ = [&](TIdPeerThread&) { left.wait(); };
  Activate();
  const Fd client = Connect(port_);
  ASSERT_TRUE(Eventually([&] { return server_->PeerCount() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [&] { server_->SetActive(false); });
  std::this_thread::sleep_until(start + 260ms);
  const auto released = std::chrono::steady_clock::now();
  leave.set_value();
  stopping.get();
  const auto end = std::chrono::steady_clock::now();
  EXPECT_LT(end - released, 150ms) << "the wait went on to its next step";
  EXPECT_GE(end - start, 260ms);
  ASSERT_TRUE(AllEnded(1));
}

// With no peer at all the wait still lasts one poll interval.
TEST_F(ServerFixture, DeactivationWithoutPeersWaitsOnePollInterval) {
  Activate();
  const auto start = std::chrono::steady_clock::now();
  server_->SetActive(false);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1s);
}

TEST_F(ServerFixture, ConcurrentDeactivationsTearDownOnce) {
  // Every client's handler asks for deactivation, as "shutdown" does.
  execute_ = [&](TIdPeerThread& thread) {
    thread.Connection()->ReadLine();
    thread.Server().SetActive(false);
  };
  Activate();
  Fd a = Connect(port_);
  Fd b = Connect(port_);
  ASSERT_TRUE(Eventually([&] { return server_->PeerCount() == 2; }));
  ASSERT_TRUE(SendAll(a.Get(), "go\n"));
  ASSERT_TRUE(SendAll(b.Get(), "go\n"));
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(50ms);
  server_->SetActive(false);  // the owner too
  EXPECT_FALSE(server_->Active());
  // One teardown waits its 1 s for the peers; three in a row would take 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the teardown ran more than once";
  EXPECT_TRUE(ReadUntilEnd(a.Get()).eof);
  EXPECT_TRUE(ReadUntilEnd(b.Get()).eof);
  ASSERT_TRUE(AllEnded(2));
}

TEST_F(ServerFixture, ListenerSurvivesResetsBeforeAccept) {
  Activate();
  for (int i = 0; i < 200; ++i) {
    Fd client = Connect(port_);
    test::SetResetOnClose(client.Get());
    client.Reset();
    std::this_thread::sleep_for(1ms);  // stay within the backlog
  }
  Fd client = Connect(port_);
  ASSERT_TRUE(SendAll(client.Get(), "alive\n"));
  EXPECT_EQ(test::ReadBytes(client.Get(), 7), "alive\r\n");
}

// Hands out no thread for its first `failures` connections.
class FailingThreadMgr : public TIdThreadMgrDefault {
 public:
  explicit FailingThreadMgr(int failures) : failures_(failures) {}
  std::shared_ptr<TIdThread> GetThread() override {
    if (failures_-- > 0) throw EThread(EAGAIN);
    return TIdThreadMgrDefault::GetThread();
  }

 private:
  std::atomic<int> failures_;
};

// The drain of a hand-over waits at most its limit, even for a connection
// whose thread never ends by itself.
TEST_F(ServerFixture, StopAndDrainWaitsAtMostItsLimit) {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> left{false};
  execute_ = [&](TIdPeerThread& thread) {
    inside.store(true);
    Eventually([&] { return release.load(); }, 10s);
    thread.Connection()->CloseConnection();  // no further call: the locals go
    left.store(true);
  };
  Activate();
  const Fd client = Connect(port_);
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  const auto start = std::chrono::steady_clock::now();
  server_->StopAndDrain(20ms, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  release.store(true);
  ASSERT_TRUE(Eventually([&] { return left.load(); }));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 600ms);
}

// Over the cap a connection is accepted and closed at once: the client reads
// the end of the stream, nothing else; the listener goes on, and a place
// that frees up is taken by the next client.
TEST_F(ServerFixture, ConnectionsOverTheCapAreClosedAtOnce) {
  server_->Limits.SetCap(3);
  Activate();
  std::vector<Fd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connect(port_));
    ASSERT_TRUE(SendAll(held.back().Get(), "in\n"));
    ASSERT_EQ(test::ReadBytes(held.back().Get(), 4), "in\r\n") << "client " << i;
  }
  for (int i = 0; i < 2; ++i) {
    Fd over = Connect(port_);
    ASSERT_GE(over.Get(), 0);
    const auto read = ReadUntilEnd(over.Get(), 2s);
    EXPECT_TRUE(read.eof) << "over the cap: the end of the stream";
    EXPECT_EQ(read.bytes, "");
  }
  EXPECT_EQ(server_->ConnectionCount(), 3u);
  for (const Fd& client : held) {
    ASSERT_TRUE(SendAll(client.Get(), "still\n"));
    EXPECT_EQ(test::ReadBytes(client.Get(), 7), "still\r\n");
  }
  held.pop_back();  // one leaves: its place is free again
  ASSERT_TRUE(Eventually([&] { return server_->ConnectionCount() == 2; }));
  Fd next = Connect(port_);
  ASSERT_TRUE(SendAll(next.Get(), "next\n"));
  EXPECT_EQ(test::ReadBytes(next.Get(), 6), "next\r\n");
}

// The budget for all pending input: the connection whose growth it cannot
// cover is closed, the others keep every byte they sent.
TEST_F(ServerFixture, ConnectionPastThePendingInputBudgetIsClosed) {
  server_->MaxPendingInput = 256 * 1024;
  Activate();
  Fd modest = Connect(port_);
  ASSERT_TRUE(SendAll(modest.Get(), std::string(40000, 'm')));  // no LF yet
  ASSERT_TRUE(Eventually([&] { return server_->PendingInputInUse() > 0; }));
  Fd greedy = Connect(port_);
  std::thread flood([&] { SendAll(greedy.Get(), std::string(1 << 20, 'g')); });
  const auto read = ReadUntilEnd(greedy.Get(), 5s);
  EXPECT_TRUE(read.eof) << "the growing connection pays";
  EXPECT_EQ(read.bytes, "");
  ::shutdown(greedy.Get(), SHUT_RDWR);
  flood.join();
  ASSERT_TRUE(SendAll(modest.Get(), "\n"));
  EXPECT_EQ(test::ReadBytes(modest.Get(), 40002, 5s), std::string(40000, 'm') + "\r\n");
  modest.Reset();
  EXPECT_TRUE(Eventually([&] { return server_->PendingInputInUse() == 0; }))
      << "every byte of the budget comes back";
}

TEST_F(ServerFixture, ConnectionWithoutAThreadIsClosedAndTheListenerGoesOn) {
  server_->ThreadMgr = std::make_shared<FailingThreadMgr>(1);
  Activate();
  Fd unserved = Connect(port_);
  const auto read = ReadUntilEnd(unserved.Get(), 2s);
  EXPECT_TRUE(read.eof || read.reset) << "closed at once, not left open";
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  Fd served = Connect(port_);
  ASSERT_TRUE(SendAll(served.Get(), "next\n"));
  EXPECT_EQ(test::ReadBytes(served.Get(), 6), "next\r\n");
}

TEST_F(ServerFixture, ListenerSurvivesDescriptorExhaustion) {
  // RLIMIT_NOFILE belongs to the whole process: lower it in a child that
  // runs the server, and be its clients from here.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    Activate();
    const std::uint16_t port = port_;
    // UBSan's vptr check needs a pipe to look at an object of a type it has
    // not met before under that static type; meet the error classes, through
    // the same kinds of reference and member calls as the listener and the
    // ending peer threads use, while descriptors are still there.
    for (int error : {EMFILE, ECONNRESET}) {
      try {
        throw EIdSocketError(error);
      } catch (const EIdSocketError& e) {
        (void)e.LastError();
        const std::exception& general = e;
        (void)general.what();
      }
    }
    try {
      throw EIdConnClosedGracefully();  // a client's end, as a peer thread meets it
    } catch (const std::exception& e) {
      (void)e.what();
    }
    const rlimit low{static_cast<rlim_t>(OpenDescriptors() + 4), 4096};  // room for a few accepts
    rlimit normal{};
    ::getrlimit(RLIMIT_NOFILE, &normal);
    ::setrlimit(RLIMIT_NOFILE, &low);
    (void)!::write(ready[1], &port, sizeof port);
    char byte;
    (void)!::read(go[0], &byte, 1);  // the parent has met the shortage
    ::setrlimit(RLIMIT_NOFILE, &normal);
    (void)!::read(go[0], &byte, 1);  // the parent is done
    ::_exit(0);
  }
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  std::vector<Fd> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(Connect(port));
  std::this_thread::sleep_for(300ms);  // the listener meets EMFILE
  clients.clear();
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  std::this_thread::sleep_for(300ms);
  Fd client = Connect(port);
  ASSERT_TRUE(SendAll(client.Get(), "back\n"));
  EXPECT_EQ(test::ReadBytes(client.Get(), 6, 3s), "back\r\n");
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST_F(ServerFixture, ReleaseWithClientsConnected) {
  Activate();
  std::vector<Fd> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(Connect(port_));
  ASSERT_TRUE(Eventually([&] { return server_->PeerCount() == 10; }));
  server_.Reset();
  for (Fd& client : clients) EXPECT_TRUE(ReadUntilEnd(client.Get()).eof);
}

TEST_F(ServerFixture, PeerThreadOutlivingTheReleaseKeepsItsStateAlive) {
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  std::atomic<bool> ended{false};
  execute_ = [&](TIdPeerThread& thread) {
    unblocked.wait();  // deaf to the close, longer than the bounded wait
    // Everything the thread uses must still be there.
    EXPECT_FALSE(thread.Connection()->IsOpen());
    EXPECT_FALSE(thread.Server().Active());
    EXPECT_EQ(thread.Server().PeerCount(), 1u);
  };
  server_->OnDisconnect = [&](TIdPeerThread&) { ended = true; };
  Activate();
  Fd client = Connect(port_);
  ASSERT_TRUE(Eventually([&] { return server_->PeerCount() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  server_.Reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the wait is bounded";
  manager_.reset();
  unblock.set_value();
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
}

}  // namespace
}  // namespace pellark
