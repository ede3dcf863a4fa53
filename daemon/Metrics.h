// The metrics endpoint (--metrics [ADDRESS:]PORT): what the daemon does, in
// the Prometheus text format, on GET /metrics (other paths get 404).
//
// Nothing is counted for it on the request path beyond what the server
// component counts anyway, on each connection's own thread
// (net/ServerCounts.h); a scrape gathers those counts, the main loop's own
// (DaemonCounts) and the process's figures from /proc.
//
// The HTTP side is a door of its own (MetricsDoor): one thread, bounded
// connections and descriptors (kDescriptors, which the daemon keeps out of
// the line service's reach), a request's headers bounded in size and time,
// the oldest connection still waiting for its request closed when a new
// one needs its place.  Its thread blocks SIGHUP and SIGTERM, so the main
// loop alone takes them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pellark {

class TIdTCPServer;

// The main loop's counts; it alone writes them, a scrape reads them.
struct DaemonCounts {
  std::atomic<std::uint64_t> Heartbeats{0};
  std::atomic<std::uint64_t> LogRecreations{0};  // the logs begun anew after the first
  double StartTime = 0;                          // seconds since the epoch; set before serving
};

class MetricsEndpoint {
 public:
  // Whether this build has the endpoint.
  static bool Available() noexcept;
  // The most descriptors the endpoint holds at once.
  static constexpr std::size_t kDescriptors = 40;

  // Serves on `address` (an IPv4 or IPv6 literal; empty: 0.0.0.0) and
  // `port`.  Raises EIdCouldNotBindSocket when the address is in use,
  // EIdSocketError when it cannot be bound, Exception when the HTTP server
  // cannot be loaded or started.  `server` and `counts` outlive the endpoint's use of them:
  // the server component is held by reference count, `counts` lives until
  // the process ends.
  MetricsEndpoint(const std::string& address, std::uint16_t port,
                  std::shared_ptr<const TIdTCPServer> server, const DaemonCounts& counts);
  ~MetricsEndpoint();

  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace pellark
