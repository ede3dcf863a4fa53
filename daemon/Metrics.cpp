#include "daemon/Metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <sstream>
#include <utility>
#include <vector>

#include "daemon/MetricsDoor.h"
#include "daemon/ProcessStats.h"
#include "net/SocketOps.h"
#include "net/TIdTCPServer.h"
#include "server/LineKinds.h"

namespace pellark {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The daemon sets aside the endpoint's figure when it fits the server to the host's limits, so a
// door that could hold more would eat into descriptors counted as the server's.
static_assert(MetricsDoor::kDescriptors <= MetricsEndpoint::kDescriptors);

// Collects samples in call order, grouping neighbours of the same name into one family.
class Families {
 public:
  void Add(const char* name, const char* help, MetricType type, double value,
           std::vector<ClientMetric::Label> labels = {}) {
    // Only the last family is compared, so samples that share a name must be added one after
    // another; a different name in between would start a second family with the same name. The
    // help text and type come from the first sample of a family.
    if (families_.empty() || families_.back().name != name) {
      families_.push_back(MetricFamily{name, help, type, {}});
    }
    ClientMetric metric;
    metric.label = std::move(labels);
    if (type == MetricType::Counter) {
      metric.counter.value = value;
    } else {
      metric.gauge.value = value;
    }
    families_.back().metric.push_back(std::move(metric));
  }
  void Counter(const char* name, const char* help, double value,
               std::vector<ClientMetric::Label> labels = {}) {
    Add(name, help, MetricType::Counter, value, std::move(labels));
  }
  void Gauge(const char* name, const char* help, double value,
             std::vector<ClientMetric::Label> labels = {}) {
    Add(name, help, MetricType::Gauge, value, std::move(labels));
  }
  // Leaves the collection moved from, so it is the last call on an object.
  std::vector<MetricFamily> Take() { return std::move(families_); }

 private:
  std::vector<MetricFamily> families_;
};

// Exact up to 2^53; larger counts are rounded to the nearest double.
double AsDouble(std::uint64_t value) {
  return static_cast<double>(value);
}

// The server component's figures (net/ServerCounts.h).
void AddServerFigures(Families& f, const TIdServerCounts& c) {
  f.Gauge("pellark_connections_open", "Client connections held now.", AsDouble(c.Open));
  f.Counter("pellark_connections_accepted_total", "Client connections accepted.",
            AsDouble(c.Accepted));
  // The same by the kind of listener that accepted them; the series
  // above are their sums.
  for (std::size_t i = 0; i < kListenerKinds; ++i) {
    f.Gauge("pellark_listener_connections_open",
            "Client connections held now, by listener: TCP, the Unix socket, TLS.",
            AsDouble(c.OpenBy[i]), {{"listener", kListenerKindNames[i]}});
  }
  for (std::size_t i = 0; i < kListenerKinds; ++i) {
    f.Counter("pellark_listener_connections_accepted_total",
              "Client connections accepted, by listener: TCP, the Unix socket, TLS.",
              AsDouble(c.AcceptedBy[i]), {{"listener", kListenerKindNames[i]}});
  }
  for (std::size_t i = 0; i < kCloseReasons; ++i) {
    f.Counter("pellark_connections_closed_total",
              "Client connections ended, by reason: client (the client ended it), shutdown "
              "(the server's shutdown), cap (the connection cap), thread_limit (no thread to "
              "serve it), line_bound (the line bound), input_budget (the input budget), "
              "socket_error (a socket error), idle (the idle time-out), descriptors (closed, "
              "newest first, to give the main loop descriptors back), handshake (a TLS handshake "
              "that failed or did not finish in time).",
              AsDouble(c.Closed[i]), {{"reason", kCloseReasonNames[i]}});
  }
  for (std::size_t i = 0; i < kLineKinds; ++i) {
    f.Counter("pellark_commands_total",
              "Lines served, by kind: \"test\", \"shutdown\" that stopped the server, "
              "\"shutdown\" the guard refused, every other line.",
              AsDouble(c.Tallies[i]), {{"command", kLineKindNames[i]}});
  }
  f.Counter("pellark_received_bytes_total", "Bytes received from clients.",
            AsDouble(c.BytesReceived));
  f.Counter("pellark_sent_bytes_total", "Bytes sent to clients.", AsDouble(c.BytesSent));
  f.Gauge("pellark_pending_input_bytes",
          "Bytes of unfinished lines held for all clients (counted against the budget).",
          AsDouble(c.PendingInput));
  f.Gauge("pellark_pending_input_budget_bytes",
          "The most bytes all clients' unfinished lines may hold together (0: no budget).",
          AsDouble(c.PendingInputBudget));
  f.Gauge("pellark_connections_max", "The most client connections held at once (0: no cap).",
          AsDouble(c.ConnectionCap));
  f.Gauge("pellark_peer_threads", "Threads serving a client connection now.",
          AsDouble(c.PeerThreads));
}

// The process's figures, from /proc, as other exporters name them.
void AddProcessFigures(Families& f, const ProcessStats& p) {
  if (!p.Read) return;
  f.Counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            p.CpuSeconds);
  f.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
          AsDouble(p.ResidentBytes));
  f.Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
          AsDouble(p.VirtualBytes));
  f.Gauge("process_open_fds", "Number of open file descriptors.", AsDouble(p.OpenDescriptors));
  if (p.MaxDescriptors != 0) {
    f.Gauge("process_max_fds", "Maximum number of open file descriptors.",
            AsDouble(p.MaxDescriptors));
  }
  f.Gauge("process_threads", "Number of OS threads in the process.", AsDouble(p.Threads));
  f.Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          p.StartTime);
}

// What a scrape reads.
class DaemonFigures {
 public:
  DaemonFigures(std::shared_ptr<const TIdTCPServer> server, const DaemonCounts& counts)
      : server_(std::move(server)), counts_(counts) {}

  std::vector<MetricFamily> Collect() const {
    Families f;
    AddServerFigures(f, server_->Counts());
    f.Counter("pellark_heartbeats_total", "Heartbeat lines written to the activity log.",
              AsDouble(counts_.Heartbeats.load(std::memory_order_relaxed)));
    f.Counter("pellark_log_recreations_total",
              "Times the activity log was begun anew after the first (SIGHUP).",
              AsDouble(counts_.LogRecreations.load(std::memory_order_relaxed)));
    f.Gauge("pellark_start_time_seconds", "When the daemon started, seconds since the epoch.",
            counts_.StartTime);
    f.Counter("pellark_metrics_scrapes_total", "Scrapes of this endpoint answered.",
              AsDouble(scrapes_.load(std::memory_order_relaxed)));
    f.Gauge("pellark_build_info", "The daemon's version; the value is always 1.", 1,
            {{"version", PELLARK_VERSION}});
    AddProcessFigures(f, ReadProcessStats());
    return f.Take();
  }

  std::string Text() const {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, Collect());
    return out.str();
  }
  // What GET /metrics answers (on the door's thread).
  std::string Scrape() {
    // Counted before the text is built, so a scrape includes itself: the first one answered shows
    // 1.
    scrapes_.fetch_add(1, std::memory_order_relaxed);
    return Text();
  }

 private:
  // Shared ownership keeps the server component alive for a scrape even after the main thread has
  // let go of its server object at shutdown.
  std::shared_ptr<const TIdTCPServer> server_;
  const DaemonCounts& counts_;
  std::atomic<std::uint64_t> scrapes_{0};
};

}  // namespace

// Nothing is counted for a scrape on the request path beyond what the
// server component counts anyway, on each connection's own thread
// (net/ServerCounts.h); a scrape gathers those, the main loop's own
// (DaemonCounts) and the process's figures from /proc.  The server
// component is held by reference count, so it outlives every scrape.
struct MetricsEndpoint::Parts {
  std::unique_ptr<DaemonFigures> figures;
  std::unique_ptr<MetricsDoor> door;
};

bool MetricsEndpoint::Available() noexcept {
  return true;
}

MetricsEndpoint::MetricsEndpoint(const std::string& address, std::uint16_t port,
                                 std::shared_ptr<const TIdTCPServer> server,
                                 const DaemonCounts& counts)
    : parts_(std::make_unique<Parts>()) {
  parts_->figures = std::make_unique<DaemonFigures>(std::move(server), counts);
  // Opened before the door is made, so a bind failure raises out of the constructor with no door
  // yet created.
  OwnedDescriptor listening = OpenListeningSocket(address, port, MetricsDoor::kListenBacklog);
  // The handler captures the heap object itself, whose address stays fixed for as long as the
  // parts live.
  DaemonFigures& figures = *parts_->figures;
  parts_->door =
      std::make_unique<MetricsDoor>(std::move(listening), [&figures] { return figures.Scrape(); });
}

// Defaulted here because the unique_ptr needs the complete Parts type to delete it, and the header
// only declares it.
MetricsEndpoint::~MetricsEndpoint() = default;

}  // namespace pellark
