#include "net/TIdTCPConnection.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <ostream>

#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>
#include <variant>
#include <vector>

#include "net/IdExceptions.h"
#include "tests/NetTestSupport.h"
#include "tests/TestSupport.h"

namespace pellark {
namespace {

using namespace std::chrono_literals;
using test::MakeTcpPair;
using test::SendAll;

// What one ReadLine gave: a line, or the name of the error class it raised.
struct Outcome {
  std::string line;
  std::string error;  // empty when a line was returned
  bool operator==(const Outcome&) const = default;
};
Outcome Line(std::string text) {
  return {std::move(text), ""};
}
const Outcome kGraceful{"", "EIdConnClosedGracefully"};

Outcome ReadOne(TIdTCPConnection& connection) {
  try {
    return Line(connection.ReadLine());
  } catch (const Exception& e) {
    return {"", e.ClassName()};
  }
}

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.error.empty() ? "line \"" + o.line.substr(0, 40) + "\" (" +
                                std::to_string(o.line.size()) + " bytes)"
                          : o.error);
}

struct FramingCase {
  const char* name;
  std::vector<std::string> segments;  // sent with a pause between them
  bool endStream;                     // the peer ends its stream afterwards
  std::vector<Outcome> expected;
};
// Names the case in test listings (the bytes of the struct would change
// from run to run).
void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.name;
}

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, SplitsLinesAtLfAndDropsOneCr) {
  const FramingCase& c = GetParam();
  auto pair = MakeTcpPair();
  TIdTCPConnection connection(pair.server.Release());
  std::thread writer([&] {
    for (const std::string& segment : c.segments) {
      SendAll(pair.client.Get(), segment);
      std::this_thread::sleep_for(5ms);
    }
    if (c.endStream) ::shutdown(pair.client.Get(), SHUT_WR);
  });
  std::vector<Outcome> got;
  for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(ReadOne(connection));
  writer.join();
  EXPECT_EQ(got, c.expected);
}

const std::string kLong(200 * 1024, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, FramingTest,
    ::testing::Values(FramingCase{"CrLf", {"abc\r\n"}, false, {Line("abc")}},
                      FramingCase{"Lf", {"abc\n"}, false, {Line("abc")}},
                      FramingCase{"CrCrLfKeepsOneCr", {"abc\r\r\n"}, false, {Line("abc\r")}},
                      FramingCase{"EmptyLines", {"\r\n\n"}, false, {Line(""), Line("")}},
                      FramingCase{"LoneCrInside", {"a\rb\n"}, false, {Line("a\rb")}},
                      FramingCase{"CrAtStart", {"\rabc\n"}, false, {Line("\rabc")}},
                      FramingCase{"NulAndHighBytes",
                                  {std::string("a\0b\x80\xff\xfe", 6) + "\n"},
                                  false,
                                  {Line(std::string("a\0b\x80\xff\xfe", 6))}},
                      FramingCase{"TwoLinesOneSegment", {"a\nb\n"}, false, {Line("a"), Line("b")}},
                      FramingCase{"SplitAcrossSegments", {"te", "st\n"}, false, {Line("test")}},
                      FramingCase{"CrSplitFromLf", {"test\r", "\n"}, false, {Line("test")}},
                      FramingCase{"LongLineInPieces",
                                  {kLong.substr(0, 70000), kLong.substr(70000), "\n"},
                                  false,
                                  {Line(kLong)}},
                      FramingCase{"IncompleteLineThenEnd", {"abc"}, true, {Line(""), kGraceful}},
                      FramingCase{"LineThenEnd", {"abc\n"}, true, {Line("abc"), kGraceful}},
                      FramingCase{"NothingThenEnd", {}, true, {kGraceful, kGraceful}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(TIdTCPConnectionTest, PendingLineIsHandedOutWithoutAReceive) {
  auto pair = MakeTcpPair();
  const int fd = pair.server.Get();
  TIdTCPConnection connection(pair.server.Release());
  ASSERT_TRUE(SendAll(pair.client.Get(), "a\nb\n"));
  EXPECT_EQ(connection.ReadLine(), "a");
  ASSERT_TRUE(SendAll(pair.client.Get(), "c\n"));
  int unread = 0;
  ASSERT_TRUE(test::Eventually([&] { return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 2; }));
  EXPECT_EQ(connection.ReadLine(), "b");
  ASSERT_EQ(::ioctl(fd, FIONREAD, &unread), 0);
  EXPECT_EQ(unread, 2) << "\"c\\n\" must still be in the socket";
  EXPECT_EQ(connection.ReadLine(), "c");
}

TEST(TIdTCPConnectionTest, CompleteLinesSurviveTheClose) {
  auto pair = MakeTcpPair();
  TIdTCPConnection connection(pair.server.Release());
  ASSERT_TRUE(SendAll(pair.client.Get(), "a\nb\nrest"));
  EXPECT_EQ(connection.ReadLine(), "a");
  connection.CloseConnection();
  EXPECT_EQ(ReadOne(connection), Line("b"));
  EXPECT_EQ(ReadOne(connection), kGraceful) << "incomplete bytes are never a line";
}

TEST(TIdTCPConnectionTest, WriteLinePutsTextAndCrLfOnTheWire) {
  auto pair = MakeTcpPair();
  TIdTCPConnection connection(pair.server.Release());
  connection.WriteLine("indeed");
  connection.WriteLine(std::string(1000, 'z'));  // longer than any stack buffer
  EXPECT_EQ(test::ReadBytes(pair.client.Get(), 8), "indeed\r\n");
  EXPECT_EQ(test::ReadBytes(pair.client.Get(), 1002), std::string(1000, 'z') + "\r\n");
}

// Each line leaves in one send, its CR LF with it: a socket that keeps the
// bounds of each send (a sequenced-packet pair) hands the peer the whole
// line in one read.
struct OneSendCase {
  const char* name;
  std::string text;
};
void PrintTo(const OneSendCase& c, std::ostream* os) {
  *os << c.name;
}

class OneSendTest : public ::testing::TestWithParam<OneSendCase> {};

TEST_P(OneSendTest, LineAndCrLfLeaveInOneSend) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  const test::Fd peer(ends[1]);
  TIdTCPConnection connection(ends[0]);
  connection.WriteLine(GetParam().text);
  connection.WriteLine("next");
  std::string record(GetParam().text.size() + 64, '\0');
  for (const std::string& expected : {GetParam().text + "\r\n", std::string("next\r\n")}) {
    const ssize_t n = ::recv(peer.Get(), record.data(), record.size(), MSG_DONTWAIT);
    ASSERT_GE(n, 0) << std::strerror(errno);
    const std::string got = record.substr(0, static_cast<std::size_t>(n));
    EXPECT_EQ(got.size(), expected.size()) << "one read gave \"" << got.substr(0, 16) << "\"";
    EXPECT_TRUE(got == expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OneSendTest,
                         ::testing::Values(OneSendCase{"Reply", "indeed"}, OneSendCase{"Empty", ""},
                                           OneSendCase{"LongerThanTheStackRoom",
                                                       std::string(1000, 'z')}),
                         [](const auto& param) { return std::string(param.param.name); });

// A reply written while another complete line is pending may be held by the
// kernel for the next reply (MSG_MORE); it must leave before the connection
// waits for input, and at Push.  A held reply that nothing pushes leaves
// only after about 200 ms (the kernel's own timer); the 100 ms bounds below
// are far above a prompt delivery.
TEST(TIdTCPConnectionTest, HeldReplyLeavesBeforeTheNextWaitAndAtPush) {
  auto pair = MakeTcpPair();
  const int one = 1;
  ASSERT_EQ(::setsockopt(pair.server.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
  TIdTCPConnection connection(pair.server.Release());
  const int client = pair.client.Get();

  ASSERT_TRUE(SendAll(client, "a\nb\n"));
  EXPECT_EQ(connection.ReadLine(), "a");
  connection.WriteLine("1");  // "b" is pending: may be held
  EXPECT_EQ(connection.ReadLine(), "b");
  connection.WriteLine("2");  // nothing pending: both leave
  EXPECT_EQ(test::ReadBytes(client, 6, 2s), "1\r\n2\r\n");

  ASSERT_TRUE(SendAll(client, "c\nd\n"));
  EXPECT_EQ(connection.ReadLine(), "c");
  connection.WriteLine("3");
  EXPECT_EQ(connection.ReadLine(), "d");  // no reply to it; the next read waits
  auto reader = std::async(std::launch::async, [&] { return ReadOne(connection); });
  EXPECT_EQ(test::ReadBytes(client, 3, 100ms), "3\r\n") << "held through the wait for input";
  ASSERT_TRUE(SendAll(client, "e\nf\n"));
  EXPECT_EQ(reader.get(), Line("e"));
  connection.WriteLine("4");
  connection.LetGo();
  EXPECT_EQ(test::ReadBytes(client, 3, 100ms), "4\r\n") << "held through LetGo";
  EXPECT_EQ(connection.ReadLine(), "f");
}

TEST(TIdTCPConnectionTest, CloseConnectionEndsTheStreamAndLaterWritesFail) {
  auto pair = MakeTcpPair();
  TIdTCPConnection connection(pair.server.Release());
  connection.WriteLine("before");
  connection.CloseConnection();
  EXPECT_FALSE(connection.IsOpen());
  connection.CloseConnection();  // nothing happens the second time
  EXPECT_THROW(connection.WriteLine("after"), EIdConnClosedGracefully);
  const auto read = test::ReadUntilEnd(pair.client.Get());
  EXPECT_EQ(read.bytes, "before\r\n");
  EXPECT_TRUE(read.eof);
}

TEST(TIdTCPConnectionTest, CloseWithUnreadInputStillDeliversEverySentByte) {
  // A slow client whose last request was never read (a "shutdown" elsewhere
  // closed its connection): closing a socket with unread input makes the
  // kernel reset it and drop what it had not sent yet.  The client must
  // still read every reply, then the end of the stream.
  auto pair = MakeTcpPair();
  const int small = 4096;
  ::setsockopt(pair.client.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const int fd = pair.server.Get();
  TIdTCPConnection connection(pair.server.Release());
  const std::string reply(1000, 'r');
  for (int i = 0; i < 60; ++i) connection.WriteLine(reply);  // 60 KB, mostly unsent
  ASSERT_TRUE(SendAll(pair.client.Get(), "test\n"));
  int unread = 0;  // the request sits unread in the socket
  ASSERT_TRUE(test::Eventually([&] { return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 5; }));
  connection.CloseConnection();
  const auto read = test::ReadUntilEnd(pair.client.Get());
  EXPECT_EQ(read.bytes.size(), 60u * 1002u);
  EXPECT_TRUE(read.eof);
  EXPECT_FALSE(read.reset);
}

TEST(TIdTCPConnectionTest, WriteToAResetPeerRaisesItsErrorNumber) {
  auto pair = MakeTcpPair();
  const int fd = pair.server.Get();
  TIdTCPConnection connection(pair.server.Release());
  test::SetResetOnClose(pair.client.Get());
  pair.client.Reset();
  ASSERT_TRUE(test::Eventually([&] {  // the reset has arrived
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1 && (wait.revents & (POLLERR | POLLHUP)) != 0;
  }));
  int error = 0;
  for (int attempt = 0; attempt < 5 && error == 0; ++attempt) {
    try {
      connection.WriteLine("indeed");
    } catch (const EIdSocketError& e) {
      error = e.LastError();
    }
  }
  EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << error;
  EXPECT_TRUE(connection.IsOpen()) << "a socket error other than 108 leaves it open";
}

TEST(TIdTCPConnectionTest, ReadFromAResetPeerRaisesEconnreset) {
  auto pair = MakeTcpPair();
  TIdTCPConnection connection(pair.server.Release());
  test::SetResetOnClose(pair.client.Get());
  pair.client.Reset();
  try {
    connection.ReadLine();
    FAIL() << "expected EIdSocketError";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), ECONNRESET);
    EXPECT_EQ(e.Message(), "Socket Error # 104\r\nConnection reset by peer.");
  }
}

std::atomic<int> signalsTaken{0};
void CountSignal(int) {
  signalsTaken.fetch_add(1);
}

// A signal that interrupts the wait is no line: the reader waits again, and
// the next line it returns is the one that then completes.
TEST(TIdTCPConnectionTest, InterruptedWaitWaitsAgainAndKeepsPendingInput) {
  struct sigaction action {};
  action.sa_handler = CountSignal;  // no SA_RESTART: the wait is interrupted
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  signalsTaken = 0;

  auto pair = MakeTcpPair();
  TIdTCPConnection connection(pair.server.Release());
  ASSERT_TRUE(SendAll(pair.client.Get(), "te"));
  std::promise<std::pair<pthread_t, pid_t>> reader;
  auto result = std::async(std::launch::async, [&] {
    reader.set_value({::pthread_self(), static_cast<pid_t>(::syscall(SYS_gettid))});
    return ReadOne(connection);
  });
  const auto ids = reader.get_future().get();
  const pthread_t thread = ids.first;
  const pid_t tid = ids.second;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(test::Eventually([&] { return test::ThreadSleeping(tid); }))
        << "the reader never waited";
    ::pthread_kill(thread, SIGUSR1);
    ASSERT_TRUE(test::Eventually([&] { return signalsTaken == round + 1; }));
  }
  ASSERT_TRUE(SendAll(pair.client.Get(), "st\n"));
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(result.get(), Line("test")) << "the interrupted wait returned a line";
  EXPECT_EQ(connection.PendingInput(), 0u);
  ::sigaction(SIGUSR1, &previous, nullptr);
}

// A send the system cuts short (here a signal that lands while a long line
// waits for room, after part of it is in the socket) is continued from where
// it stopped: the peer gets every byte of the line once, and the next line
// after it.
TEST(TIdTCPConnectionTest, ShortSendIsContinuedWithTheRest) {
  struct sigaction action {};
  action.sa_handler = CountSignal;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  signalsTaken = 0;

  auto pair = MakeTcpPair();
  const int sendBuffer = 64 * 1024;
  ::setsockopt(pair.server.Get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  TIdTCPConnection connection(pair.server.Release());
  // Far more than the send buffer and the peer's receive buffer hold; each
  // piece differs from its neighbours, so a piece lost or sent twice shows.
  std::string line;
  for (int i = 0; line.size() < 4 * 1024 * 1024; ++i) line += std::to_string(i) + ' ';
  std::promise<std::pair<pthread_t, pid_t>> writer;
  auto written = std::async(std::launch::async, [&]() -> std::string {
    writer.set_value({::pthread_self(), static_cast<pid_t>(::syscall(SYS_gettid))});
    std::string error;
    try {
      connection.WriteLine(line);
      connection.WriteLine("next");
    } catch (const Exception& e) {
      error = e.ClassName();
    }
    connection.CloseConnection();  // the peer reads the end after the lines
    return error;
  });
  const auto ids = writer.get_future().get();
  ASSERT_TRUE(test::Eventually([&] { return test::ThreadSleeping(ids.second); }))
      << "the writer never waited for room";
  // One signal only: a second one could land before the rest's send takes
  // a byte, and that send would fail with EINTR.
  ::pthread_kill(ids.first, SIGUSR1);
  ASSERT_TRUE(test::Eventually([&] { return signalsTaken == 1; }));
  const auto read = test::ReadUntilEnd(pair.client.Get(), 20s);
  ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(written.get(), "") << "the rest's send failed";
  EXPECT_TRUE(read.eof);
  const std::string expected = line + "\r\n" + "next\r\n";
  EXPECT_EQ(read.bytes.size(), expected.size());
  EXPECT_TRUE(read.bytes == expected) << "the bytes differ from the lines'";
  ::sigaction(SIGUSR1, &previous, nullptr);
}

// The idle time-out covers a reply that cannot leave: a client that sends
// and stops reading is closed once a send makes no progress for that long.
TEST(TIdTCPConnectionTest, IdleTimeoutEndsASendThatMakesNoProgress) {
  auto pair = MakeTcpPair();
  const int small = 4096;
  ::setsockopt(pair.client.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(pair.server.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  TIdTCPConnection connection(pair.server.Release());
  connection.SetIdleTimeout(200);
  auto replies = std::async(std::launch::async, [&]() -> std::string {
    try {
      for (int i = 0; i < 10'000'000; ++i) connection.WriteLine("indeed");
      return "no end";
    } catch (const Exception& e) {
      return e.ClassName();
    }
  });
  if (replies.wait_for(10s) != std::future_status::ready) {
    pair.client.Reset();  // the reset ends the send that waits for ever
    replies.wait();
    FAIL() << "the send waited past the idle time-out";
  }
  EXPECT_EQ(replies.get(), "EIdConnClosedGracefully");
  EXPECT_EQ(connection.CloseReason(), TIdCloseReason::IdleTimeout);
  EXPECT_FALSE(connection.IsOpen());
}

TEST(TIdTCPConnectionTest, CloseFromAnotherThreadWakesTheWaitingReader) {
  // Many rounds, so ThreadSanitizer sees the race between the owner's socket
  // calls and the closing thread from every side.
  for (int round = 0; round < 200; ++round) {
    auto pair = MakeTcpPair();
    TIdTCPConnection connection(pair.server.Release());
    connection.WriteLine("sent before the close");
    auto reader = std::async(std::launch::async, [&] { return ReadOne(connection); });
    if (round % 2 == 0) std::this_thread::sleep_for(1ms);
    connection.CloseConnection();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(reader.get(), kGraceful);
    EXPECT_FALSE(connection.IsOpen());
    EXPECT_THROW(connection.WriteLine("late"), EIdConnClosedGracefully);
    const auto read = test::ReadUntilEnd(pair.client.Get());
    EXPECT_EQ(read.bytes, "sent before the close\r\n");
    EXPECT_TRUE(read.eof) << "round " << round;
  }
}

TEST(TIdTCPConnectionTest, CloseFromAnotherThreadWakesABlockedWriter) {
  auto pair = MakeTcpPair();
  TIdTCPConnection connection(pair.server.Release());
  // The peer never reads, so the socket buffers fill and a send blocks.
  std::atomic<pid_t> writerTid{0};
  auto writer = std::async(std::launch::async, [&] {
    writerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    try {
      for (int i = 0; i < 100000; ++i) connection.WriteLine(std::string(4096, 'w'));
    } catch (const Exception& e) {
      return std::string(e.ClassName());
    }
    return std::string("no error");
  });
  ASSERT_TRUE(test::Eventually([&] { return writerTid != 0 && test::ThreadSleeping(writerTid); }))
      << "the writer never blocked";
  connection.CloseConnection();
  ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
  const std::string error = writer.get();
  EXPECT_TRUE(error == "EIdSocketError" || error == "EIdConnClosedGracefully") << error;
  EXPECT_FALSE(connection.IsOpen());
}

TEST(TIdTCPConnectionTest, LineUpToTheBoundIsReturnedWhole) {
  auto pair = MakeTcpPair();
  TIdTCPConnection connection(pair.server.Release());
  const std::string longest(TIdTCPConnection::kMaxLineLength, 'q');
  std::thread writer([&] { SendAll(pair.client.Get(), longest + "\nnext\n"); });
  EXPECT_EQ(connection.ReadLine(), longest);
  EXPECT_EQ(connection.ReadLine(), "next");
  writer.join();
}

TEST(TIdTCPConnectionTest, LinePastTheBoundClosesTheConnection) {
  auto pair = MakeTcpPair();
  TIdTCPConnection connection(pair.server.Release());
  // 8 MiB without LF; the writer stops when the connection goes away.
  std::thread writer([&] { SendAll(pair.client.Get(), std::string(8 << 20, 'x')); });
  EXPECT_EQ(ReadOne(connection), Line(""));
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_EQ(connection.PendingInput(), 0u) << "the oversized input is released";
  EXPECT_EQ(ReadOne(connection), kGraceful);
  ::shutdown(pair.client.Get(), SHUT_RDWR);
  writer.join();
}

// The bound holds for a line whose LF came in the same receive as well.
TEST(TIdTCPConnectionTest, LineOverTheBoundClosesWhateverTheReceives) {
  auto pair = MakeTcpPair();
  TIdTCPConnection connection(pair.server.Release(), 10);
  ASSERT_TRUE(SendAll(pair.client.Get(), "0123456789\n0123456789A\nlater\n"));
  EXPECT_EQ(connection.ReadLine(), "0123456789") << "a line of the bound is whole";
  EXPECT_EQ(ReadOne(connection), Line("")) << "one byte over: the connection ends";
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_EQ(ReadOne(connection), kGraceful) << "and what followed is dropped with it";
}

TEST(EIdSocketErrorTest, MessageCarriesNumberAndText) {
  EXPECT_EQ(EIdSocketError(99).Message(), "Socket Error # 99\r\nCannot assign requested address.");
  EXPECT_EQ(EIdSocketError(11).Message(), "Socket Error # 11\r\nOperation would block. ");
  EXPECT_EQ(EIdSocketError(39).Message(), "Socket Error # 39\r\nDirectory not empty");
  EXPECT_EQ(EIdSocketError(7).Message(), "Socket Error # 7\r\n");
  EXPECT_EQ(EIdSocketError(108).LastError(), 108);
  EXPECT_STREQ(EIdConnClosedGracefully().ClassName(), "EIdConnClosedGracefully");
  EXPECT_EQ(EIdConnClosedGracefully().Message(), "Connection Closed Gracefully.");
  EXPECT_EQ(EIdCouldNotBindSocket().Message(),
            "Could not bind socket. Address and port are already in use.");
}

}  // namespace
}  // namespace pellark
