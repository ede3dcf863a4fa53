// The metrics endpoint of a build without it (-DPELLARK_METRICS=OFF): the option is
// refused before anything starts (MetricsEndpoint::Available).
#include "base/Exception.h"
#include "daemon/Metrics.h"

namespace pellark {

struct MetricsEndpoint::Parts {};

bool MetricsEndpoint::Available() noexcept {
  return false;
}

MetricsEndpoint::MetricsEndpoint(const std::string&, std::uint16_t,
                                 std::shared_ptr<const TIdTCPServer>, const DaemonCounts&) {
  throw Exception("This build has no metrics endpoint.");
}

MetricsEndpoint::~MetricsEndpoint() = default;

}  // namespace pellark
