// Probe: the --check round trip to a running daemon over TCP, TLS or a Unix
// socket, reported as one line in the monitoring-plugin style ("PELLARK OK -
// indeed in 0.21 ms", "PELLARK CRITICAL - connection refused
// (127.0.0.1:9300)").  Main thread.
#pragma once

#include <cstdint>
#include <string>

#include "net/TIdTlsContext.h"

namespace pellark {

struct ProbeResult {
  bool Ok = false;
  std::string Line;  // the status line, without its LF
};

// How to reach the daemon: plain TCP, or TLS with the server's certificate
// checked against the CAs of `Files.Ca` (the system's when empty) and
// `host`, presenting the client certificate of `Files` when it names one.
struct ProbeTls {
  bool Enabled = false;
  TIdTlsClientFiles Files;
};

// Connects to host:port, sends "test" LF, expects "indeed" CR LF, all within
// `timeoutSeconds`.  `host` is an address literal or a name.  The socket
// has TCP_NODELAY: the request leaves at once, after a TLS handshake too.
ProbeResult Probe(const std::string& host, std::uint16_t port, double timeoutSeconds,
                  const ProbeTls& tls = {});
// The same on the Unix stream socket at `path`, of any length the daemon
// serves (a path longer than a socket address is reached through its
// directory); the line names it as "unix:PATH".
ProbeResult ProbeUnix(const std::string& path, double timeoutSeconds);

}  // namespace pellark
