// A connection's socket calls cut short by signals, over plain TCP and over
// TLS: an interrupted send is made again, so no reply is lost or torn and
// the connection stays open; only the idle time-out's clock closes it.
// Real sockets and the real TLS module (certificates made by openssl in the
// test's own directory).
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "net/IdExceptions.h"
#include "net/TIdTCPConnection.h"
#include "net/TIdTlsContext.h"
#include "tests/NetTestSupport.h"
#include "tests/TestSupport.h"

namespace pellark {
namespace {

using namespace std::chrono_literals;

std::atomic<int> signalsTaken{0};
void CountSignal(int) {
  signalsTaken.fetch_add(1);
}

// SIGUSR1 taken by a handler without SA_RESTART while it lives: a blocking
// send it lands in fails with EINTR, or returns short, as a timed one does
// when the process is stopped and continued.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = CountSignal;
    ::sigaction(SIGUSR1, &action, &previous_);
    signalsTaken = 0;
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction previous_ {};
};

// What the client side reads through: plain recv, or a TLS client session;
// -1 when nothing came for 5 s.
using ClientRead = std::function<ssize_t(char*, std::size_t)>;

bool Readable(int fd) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, 5000) > 0;
}

constexpr int kInterruptions = 20;

struct Case {
  const char* name;
  bool tls;
  int idleMs;  // 0: no idle time-out (the socket's calls are not timed)
  std::size_t lineSize;
  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

class InterruptedSendTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!GetParam().tls) return;
#ifndef PELLARK_HAS_TLS
    GTEST_SKIP() << "this build has no TLS module";
#endif
    const std::string make =
        "cd " + dir_.Path().string() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
        "key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        ">/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "openssl could not make a certificate";
    context_ = TIdTlsContext::Create({dir_.File("cert.pem"), dir_.File("key.pem"), ""});
  }

  // The server's connection on `pair.server`, handshaken when TLS; `read`
  // set to the client's way of reading.
  std::unique_ptr<TIdTCPConnection> Serve(test::TcpPair& pair, ClientRead& read) {
    const int client = pair.client.Get();
    const int server = pair.server.Get();
    auto connection = std::make_unique<TIdTCPConnection>(pair.server.Release());
    if (!GetParam().tls) {
      read = [client](char* buffer, std::size_t size) -> ssize_t {
        return Readable(client) ? ::recv(client, buffer, size, 0) : -1;
      };
      return connection;
    }
    connection->UseTls(context_->NewSession(server));
    std::shared_ptr<TIdTlsSession> session =
        TIdTlsClient::Create({dir_.File("cert.pem"), "", ""})->Connect(host_, client);
    const auto deadline = TIdTlsSession::Clock::now() + 120s;
    auto handshake = std::async(std::launch::async, [&] { return session->Handshake(deadline); });
    EXPECT_TRUE(connection->StartTls(TIdTlsSession::Clock::now() + 10s));
    EXPECT_EQ(handshake.get(), "");
    read = [session, client](char* buffer, std::size_t size) -> ssize_t {
      int error = 0;
      if (!session->HasPending() && !Readable(client)) return -1;
      return session->Receive(buffer, size, error);
    };
    return connection;
  }

  test::TempDir dir_;
  const std::string host_ = "127.0.0.1";
  std::unique_ptr<TIdTlsContext> context_;
};

// The writer's replies wait for room again and again (the client reads a
// little after each interruption), and each wait is cut short by a signal.
// The client gets every reply once, whole and in order, and the connection
// still answers afterwards.
TEST_P(InterruptedSendTest, EveryReplyArrivesWholeAndTheConnectionStaysOpen) {
  const Case& c = GetParam();
  InterruptingSignal signal;
  auto pair = test::MakeTcpPair();
  const int small = 64 * 1024;
  ::setsockopt(pair.client.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(pair.server.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ClientRead read;
  auto connection = Serve(pair, read);
  if (c.idleMs > 0) connection->SetIdleTimeout(c.idleMs);

  // Each reply differs from its neighbours, so one lost, torn or sent twice
  // shows; enough of them that the writer waits at every interruption.
  const std::size_t replies = (kInterruptions + 4) * 3 * small / c.lineSize + 16;
  auto ReplyText = [&](std::size_t i) {
    std::string text = std::to_string(i) + ':';
    text.resize(c.lineSize - 2, 'x');
    return text;
  };
  std::promise<std::pair<pthread_t, pid_t>> writer;
  auto written = std::async(std::launch::async, [&]() -> std::string {
    writer.set_value({::pthread_self(), static_cast<pid_t>(::syscall(SYS_gettid))});
    try {
      for (std::size_t i = 0; i < replies; ++i) connection->WriteLine(ReplyText(i));
    } catch (const Exception& e) {
      return std::string(e.ClassName()) + ": " + e.what();
    }
    return "";
  });
  const auto ids = writer.get_future().get();

  std::string received;
  char buffer[16 * 1024];
  auto ReadSome = [&](std::size_t bytes) {
    for (std::size_t got = 0; got < bytes;) {
      const ssize_t n = read(buffer, sizeof buffer);
      if (n <= 0) return false;
      received.append(buffer, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (int round = 0; round < kInterruptions; ++round) {
    ASSERT_TRUE(test::Eventually([&] { return test::ThreadSleeping(ids.second); }))
        << "the writer never waited for room (round " << round << ")";
    ::pthread_kill(ids.first, SIGUSR1);
    ASSERT_TRUE(test::Eventually([&] { return signalsTaken == round + 1; }));
    ASSERT_TRUE(ReadSome(small)) << "the connection ended in round " << round;
  }
  std::size_t expectedSize = 0;
  for (std::size_t i = 0; i < replies; ++i) expectedSize += c.lineSize;
  ASSERT_TRUE(ReadSome(expectedSize - std::min(expectedSize, received.size())))
      << "the connection ended after " << received.size() << " of " << expectedSize << " bytes";
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(written.get(), "") << "a send failed";
  std::string expected;
  for (std::size_t i = 0; i < replies; ++i) expected += ReplyText(i) + "\r\n";
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "a reply was lost, torn or sent twice";
  EXPECT_TRUE(connection->IsOpen());
  connection->WriteLine("still open");
  EXPECT_TRUE(ReadSome(12));
  EXPECT_EQ(received.substr(expected.size()), "still open\r\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedSendTest,
                         ::testing::Values(Case{"TcpIdleTimed", false, 60000, 8},
                                           Case{"Tcp", false, 0, 8},
                                           Case{"TlsIdleTimed", true, 60000, 8},
                                           Case{"Tls", true, 0, 8},
                                           // Records far larger than a segment: an interruption
                                           // lands inside one, after part of it is sent.
                                           Case{"TlsIdleTimedLargeRecords", true, 60000, 12000}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pellark
