// Tests that need the fixed port 9300 run in a network namespace of their
// own: each test process enters a fresh one before main() (as root directly,
// otherwise inside a new user namespace) and brings its loopback up, so tests
// run in parallel and never touch the host's port 9300.
#pragma once

#include <chrono>
#include <string>

namespace pellark::test {

// Whether this process runs in its private network namespace; if not,
// PrivateNetworkError() says why.
bool InPrivateNetwork();
const std::string& PrivateNetworkError();

// These change the private namespace only (false, with `why`, outside one
// or when the kernel refuses):
//
// Gives the loopback device one more IPv4 address, `address` (a /32 of a
// private range): a peer of this machine that is not a loopback address.
bool AddLoopbackAddress(const std::string& address, std::string& why);
// Sets TCP's floor of the retransmission time-out (net.ipv4.tcp_rto_min_us)
// for connections made from now on.  That floor also paces the kernel's one
// send of bytes a socket was told to hold back (MSG_MORE) and never pushed,
// about 200 ms otherwise: lengthened, a late push can be told from a prompt
// one by a bound that a loaded machine still keeps.
bool SetRetransmitFloor(std::chrono::milliseconds floor, std::string& why);
// Caps TCP's receive and send buffers (net.ipv4.tcp_rmem, tcp_wmem) at
// `bytes` for sockets made from now on: a peer that stops reading holds up
// its sender's sends after a few segments instead of megabytes.
bool SetSocketBufferCeiling(int bytes, std::string& why);

}  // namespace pellark::test

// Skips the current test when the namespace could not be made.
#define REQUIRE_PRIVATE_NETWORK()                                                                 \
  do {                                                                                            \
    if (!::pellark::test::InPrivateNetwork()) {                                                   \
      GTEST_SKIP() << "no private network namespace: " << ::pellark::test::PrivateNetworkError(); \
    }                                                                                             \
  } while (0)
