// What the server component counts: per connection, on the connection's own
// thread (a relaxed load and store, no locked instruction on the request
// path), and per component, gathered into one snapshot when asked
// (TIdTCPServer::Counts, for the metrics endpoint).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/ListenerKind.h"

namespace pellark {

// A count that one thread adds to and any thread reads.
class OwnerCounter {
 public:
  void Add(std::uint64_t n) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t Get() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Why a connection ended; the first reason noted wins.
enum class TIdCloseReason : std::uint8_t {
  ClientEnded,  // the peer ended its stream or left (also the default)
  Shutdown,     // the server's deactivation or end closed it
  Cap,          // accepted over the cap or into the kept room, closed at once
  ThreadLimit,  // no thread could be made to serve it
  LineBound,    // a line or pending input passed the line bound
  InputBudget,  // the pending input of all connections passed the budget
  SocketError,  // the connection was reset or aborted
  IdleTimeout,  // nothing arrived for the idle time-out
  Descriptors,  // closed, newest first, to give the main loop descriptors back
  Handshake,    // the TLS handshake failed or did not finish in time
};
constexpr std::size_t kCloseReasons = 10;
// The names the metrics give the close reasons, in the enum's order.
constexpr std::array<const char*, kCloseReasons> kCloseReasonNames = {
    "client",       "shutdown",     "cap",  "thread_limit", "line_bound",
    "input_budget", "socket_error", "idle", "descriptors",  "handshake"};
static_assert(static_cast<std::size_t>(TIdCloseReason::Handshake) + 1 == kCloseReasons);

// Counts a handler keeps on its connections (the command server: one per
// kind of line, server/LineKinds.h), summed like the component's own.
constexpr std::size_t kHandlerTallies = 4;

struct TIdServerCounts {
  std::uint64_t Accepted = 0;
  std::uint64_t Open = 0;
  // Accepted and Open by the kind of listener (their sums are the two).
  std::array<std::uint64_t, kListenerKinds> AcceptedBy{};
  std::array<std::uint64_t, kListenerKinds> OpenBy{};
  std::array<std::uint64_t, kCloseReasons> Closed{};
  std::uint64_t BytesReceived = 0;
  std::uint64_t BytesSent = 0;
  std::array<std::uint64_t, kHandlerTallies> Tallies{};
  std::uint64_t PendingInput = 0;
  std::uint64_t PendingInputBudget = 0;  // 0: none
  std::uint64_t ConnectionCap = 0;       // 0: none
  std::uint64_t PeerThreads = 0;
};

}  // namespace pellark
