#include "daemon/Metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <exception>
#include <sstream>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "daemon/ProcessStats.h"
#include "net/SocketOps.h"
#include "net/TIdTCPServer.h"
#include "net/TIdThread.h"
#include "server/PellarkServer.h"

namespace pellark {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The bounds of the endpoint (see the header).
constexpr const char* kThreads = "2";
constexpr const char* kQueue = "8";
constexpr const char* kBacklog = "16";
constexpr const char* kRequestTimeoutMs = "2000";
constexpr const char* kMaxRequestBytes = "8192";

// The label values of the close reasons, in TIdCloseReason's order.
constexpr const char* kCloseReasonNames[kCloseReasons] = {
    "client",       "shutdown",     "cap",  "thread_limit", "line_bound",
    "input_budget", "socket_error", "idle", "descriptors"};

// The label values of the handler's tallies, in TPellarkServer::Tally's order.
constexpr const char* kCommandNames[] = {"test", "shutdown", "shutdown_refused", "other"};
static_assert(std::size(kCommandNames) == TPellarkServer::kOtherLines + 1);

class Families {
 public:
  void Add(const char* name, const char* help, MetricType type, double value,
           std::vector<ClientMetric::Label> labels = {}) {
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
  std::vector<MetricFamily> Take() { return std::move(families_); }

 private:
  std::vector<MetricFamily> families_;
};

double AsDouble(std::uint64_t value) {
  return static_cast<double>(value);
}

class DaemonCollectable : public prometheus::Collectable {
 public:
  DaemonCollectable(std::shared_ptr<const TIdTCPServer> server, const DaemonCounts& counts)
      : server_(std::move(server)), counts_(counts) {}

  std::vector<MetricFamily> Collect() const override {
    const TIdServerCounts c = server_->Counts();
    Families f;
    f.Gauge("pellark_connections_open", "Client connections held now.", AsDouble(c.Open));
    f.Counter("pellark_connections_accepted_total", "Client connections accepted.",
              AsDouble(c.Accepted));
    for (std::size_t i = 0; i < kCloseReasons; ++i) {
      f.Counter("pellark_connections_closed_total",
                "Client connections ended, by reason: the client ended it, the server's "
                "shutdown, the connection cap, no thread to serve it, the line bound, the input "
                "budget, a socket error, the idle time-out.",
                AsDouble(c.Closed[i]), {{"reason", kCloseReasonNames[i]}});
    }
    for (std::size_t i = 0; i < std::size(kCommandNames); ++i) {
      f.Counter("pellark_commands_total",
                "Lines served, by kind: \"test\", \"shutdown\" that stopped the server, "
                "\"shutdown\" the guard refused, every other line.",
                AsDouble(c.Tallies[i]), {{"command", kCommandNames[i]}});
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
    f.Counter("pellark_heartbeats_total", "Heartbeat lines written to the activity log.",
              AsDouble(counts_.Heartbeats.load(std::memory_order_relaxed)));
    f.Counter("pellark_log_recreations_total",
              "Times the activity log was begun anew after the first (SIGHUP).",
              AsDouble(counts_.LogRecreations.load(std::memory_order_relaxed)));
    f.Gauge("pellark_start_time_seconds", "When the daemon started, seconds since the epoch.",
            counts_.StartTime);
    f.Gauge("pellark_build_info", "The daemon's version; the value is always 1.", 1,
            {{"version", PELLARK_VERSION}});

    const ProcessStats p = ReadProcessStats();
    if (p.Read) {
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
      f.Gauge("process_start_time_seconds",
              "Start time of the process since unix epoch in seconds.", p.StartTime);
    }
    return f.Take();
  }

 private:
  std::shared_ptr<const TIdTCPServer> server_;
  const DaemonCounts& counts_;
};

}  // namespace

struct MetricsEndpoint::Parts {
  std::shared_ptr<DaemonCollectable> collectable;
  std::unique_ptr<prometheus::Exposer> exposer;
};

bool MetricsEndpoint::Available() noexcept {
  return true;
}

MetricsEndpoint::MetricsEndpoint(const std::string& address, std::uint16_t port,
                                 std::shared_ptr<const TIdTCPServer> server,
                                 const DaemonCounts& counts)
    : parts_(std::make_unique<Parts>()) {
  parts_->collectable = std::make_shared<DaemonCollectable>(std::move(server), counts);
  // The HTTP server says only that it could not start; binding once here
  // first tells an address in use (EIdCouldNotBindSocket) from one that
  // cannot be had (EIdSocketError), as the line protocol's bindings do.
  {
    std::uint16_t probed = port;
    OpenListeningSocket(address, probed, 1);
  }
  const std::string ip = address.empty() ? "0.0.0.0" : address;
  const std::string listening =
      (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  std::vector<std::string> options = {
      "listening_ports",    listening,
      "num_threads",        kThreads,
      "connection_queue",   kQueue,
      "listen_backlog",     kBacklog,
      "request_timeout_ms", kRequestTimeoutMs,
      "max_request_size",   kMaxRequestBytes,
      "enable_keep_alive",  "no",
  };
  try {
    const HangupAndTerminateBlocked blocked;  // the endpoint's threads
    parts_->exposer = std::make_unique<prometheus::Exposer>(std::move(options));
  } catch (const std::exception& error) {
    throw Exception("The metrics endpoint could not start on " + listening + ": " + error.what());
  }
  // "$": this path alone (a bare prefix would also serve /metrics/...).
  parts_->exposer->RegisterCollectable(parts_->collectable, "/metrics$");
}

MetricsEndpoint::~MetricsEndpoint() = default;

std::string MetricsEndpoint::Text() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, parts_->collectable->Collect());
  return out.str();
}

}  // namespace pellark
