// Metrics: the --metrics endpoint, the daemon's figures in the Prometheus
// text format on GET /metrics, served by a MetricsDoor of its own.  Made and
// released on the main thread; a scrape runs on the door's thread.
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
  // `port`.  Raises EIdCouldNotBindSocket (in use), EIdSocketError, or
  // Exception (no HTTP server).  `counts` must outlive the endpoint.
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
