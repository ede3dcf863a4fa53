// MetricsDoor: the HTTP side of the metrics endpoint, on libmicrohttpd
// (loaded when the first door is made).  Its one thread (SIGHUP and SIGTERM
// blocked) answers GET or HEAD of /metrics with `body`, which runs there;
// 404 or 405 otherwise; one response per connection, at most kConnections
// and kDescriptors held, 8 KiB of headers and 2 s of silence per request.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/OwnedDescriptor.h"

namespace pellark {

class MetricsDoor {
 public:
  static constexpr std::size_t kConnections = 32;
  // The connections, the listening socket, the epoll and wake-up
  // descriptors, one accepted over the bound until it is closed, and room.
  static constexpr std::size_t kDescriptors = kConnections + 8;
  static constexpr int kListenBacklog = 128;

  // Raises Exception when libmicrohttpd cannot be loaded or started; the
  // socket is closed then.
  MetricsDoor(OwnedDescriptor listening, std::function<std::string()> body);
  ~MetricsDoor();
  MetricsDoor(const MetricsDoor&) = delete;
  MetricsDoor& operator=(const MetricsDoor&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pellark
