// TPellarkSettings: what an operator may change about the command server,
// filled from the options on the main thread and handed to TPellarkServer.
// Every field at its default leaves the server as it is without options.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/OwnedDescriptor.h"
#include "net/ConnectionLimits.h"
#include "net/TIdTlsContext.h"

namespace pellark {

// Who may stop the server with "shutdown".  A peer that may not sends an
// ordinary line: read and ignored.
enum class ShutdownRule {
  Any,    // every peer (the protocol as it has always been)
  Local,  // only a local peer: over TCP one from 127.0.0.0/8, ::1 or 127.0.0.0/8
          // mapped into IPv6; on a Unix socket a process of root or of the
          // daemon's own user; over TLS, also a peer from any address whose
          // client certificate verified
  Off,    // nobody
};

// A socket that listens already (handed over by a service manager), and
// whether its connections speak TLS (a TCP socket; TPellarkSettings's
// TlsFiles then give the credentials).
struct TListeningSocket {
  OwnedDescriptor Socket;
  bool Tls = false;
};

struct TPellarkSettings {
  // Listening addresses, IPv4 or IPv6 literals; empty: 0.0.0.0 alone.
  std::vector<std::string> BindAddresses;
  // 0: the server's port, 9300.
  std::uint16_t Port = 0;
  // A Unix stream socket to serve beside the TCP bindings, at this path
  // with this file mode; empty: none.
  std::string UnixPath;
  static constexpr mode_t kDefaultUnixMode = 0660;
  mode_t UnixMode = kDefaultUnixMode;
  // The most client connections held at once as asked (--max-connections);
  // 0: no cap but what Host leaves room for.
  std::size_t MaxConnections = 0;
  // The bytes all pending input together may hold; 0: no budget.
  static constexpr std::size_t kDefaultPendingInput = ConnectionLimits::kDefaultPendingInput;
  std::size_t MaxPendingInput = kDefaultPendingInput;
  // Whether MaxPendingInput may be lowered to fit a memory group (it was
  // not given by the operator).
  bool FitPendingInput = false;
  ShutdownRule Shutdown = ShutdownRule::Any;
  // A TLS listener at TlsAddress (empty: 0.0.0.0) and TlsPort (0: none),
  // its sessions made with TlsFiles (the client CA optional).
  std::string TlsAddress;
  std::uint16_t TlsPort = 0;
  TIdTlsFiles TlsFiles;
  // A connection that sends nothing this long is closed; 0: never.
  std::chrono::milliseconds IdleTimeout{0};
  // What the host allows, read by the daemon at start; none: no cap but
  // MaxConnections and no descriptor room kept (a server made on its own).
  std::optional<HostLimits> Host;
  // Called on the connection's thread when a peer's "shutdown" stops the
  // server: after its reply and console line, before the server is
  // deactivated (a service manager can be told the end has begun), with the
  // peer's address and port ("" if it cannot be read).  Must not throw;
  // empty: nothing.
  std::function<void(const std::string& peer)> OnShutdown;
};

}  // namespace pellark
