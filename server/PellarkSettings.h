// TPellarkSettings: what an operator may change about the command server.
//
// One plain struct, filled by the daemon from its options and handed to
// TPellarkServer.  Every field left at its default keeps the server exactly
// as it is without options: one binding on 0.0.0.0, port 9300, no cap but
// the one the daemon fits to its limits, 64 MiB for all pending input.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pellark {

// Who may stop the server with "shutdown".  A peer that may not sends an
// ordinary line: read and ignored.
enum class ShutdownRule {
  Any,    // every peer (the protocol as it has always been)
  Local,  // only a loopback peer: 127.0.0.0/8, ::1, 127.0.0.0/8 mapped into IPv6
  Off,    // nobody
};

struct TPellarkSettings {
  // Listening addresses, IPv4 or IPv6 literals; empty: 0.0.0.0 alone.
  std::vector<std::string> BindAddresses;
  // 0: the server's port, 9300.
  std::uint16_t Port = 0;
  // The most client connections held at once; 0: no cap.
  std::size_t MaxConnections = 0;
  // The bytes all pending input together may hold; 0: no budget.
  static constexpr std::size_t kDefaultPendingInput = std::size_t{64} << 20;
  std::size_t MaxPendingInput = kDefaultPendingInput;
  ShutdownRule Shutdown = ShutdownRule::Any;
  // A connection that sends nothing this long is closed; 0: never.
  std::chrono::milliseconds IdleTimeout{0};
  // Descriptors kept free below the descriptor limit in force, whatever it
  // is changed to while serving; 0: none kept (TIdTCPServer).
  std::size_t DescriptorReserve = 0;
  // Called on the connection's thread when a peer's "shutdown" stops the
  // server: after its reply and console line, before the server is
  // deactivated (a service manager can be told the end has begun).  Must not
  // throw; empty: nothing.
  std::function<void()> OnShutdown;
};

}  // namespace pellark
