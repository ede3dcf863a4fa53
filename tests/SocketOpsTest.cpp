// The socket helpers whose answers steer the daemon: which peers are
// loopback (the "shutdown" guard), and a connection whose reading is shut
// down still yielding what had arrived (the hand-over at the end).
#include "net/SocketOps.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "net/IdExceptions.h"
#include "net/TIdTCPConnection.h"
#include "tests/NetTestSupport.h"

namespace pellark {
namespace {

sockaddr_storage Address(const char* literal) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, literal, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, literal, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << literal;
  }
  return storage;
}

TEST(SocketOpsTest, LoopbackAddresses) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.9.9", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"2001:db8::1", false},
      {"::127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackAddress(Address(c.address)), c.loopback) << c.address;
  }
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  EXPECT_FALSE(IsLoopbackAddress(unix));
}

// An IPv4 address written as IPv6 is bound as that IPv4 address (an
// IPv6-only socket would refuse it): a client of 127.0.0.1 reaches it.
TEST(SocketOpsTest, MappedIpv4AddressListensOnIpv4) {
  for (const char* literal : {"::ffff:127.0.0.1", "::FFFF:7f00:1"}) {
    SCOPED_TRACE(literal);
    std::uint16_t port = 0;
    const OwnedDescriptor listening = OpenListeningSocket(literal, port, 4);
    ASSERT_NE(port, 0);
    std::string ip;
    std::uint16_t bound = 0;
    ASSERT_TRUE(LocalEndpoint(listening.Get(), ip, bound));
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(bound, port);
    const test::Fd client = test::Connect(port);
    EXPECT_GE(client.Get(), 0) << "127.0.0.1:" << port << " is not served";
  }
}

TEST(SocketOpsTest, ConnectionStoppedReadingYieldsWhatArrivedThenTheEnd) {
  test::TcpPair pair = test::MakeTcpPair();
  const test::Fd watch(::dup(pair.server.Get()));
  TIdTCPConnection connection(pair.server.Release());
  EXPECT_TRUE(connection.PeerIsLocal());
  ASSERT_TRUE(test::SendAll(pair.client.Get(), "first\n"));
  ASSERT_EQ(connection.ReadLine(), "first");
  // The second line waits in the kernel's queue when the reading stops.
  ASSERT_TRUE(test::SendAll(pair.client.Get(), "second\n"));
  pollfd wait{watch.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 5000), 1);
  connection.StopReading();
  EXPECT_EQ(connection.ReadLine(), "second");
  EXPECT_THROW(connection.ReadLine(), EIdConnClosedGracefully);
  EXPECT_FALSE(connection.PeerIsLocal());  // closed by the end of the stream
}

}  // namespace
}  // namespace pellark
