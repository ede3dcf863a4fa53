// MetricsDoor: the HTTP side of the metrics endpoint, on libmicrohttpd.
//
// One thread (epoll) serves a listening socket it is handed: GET or HEAD of
// exactly /metrics (percent escapes decoded, a query ignored) is answered
// with what `body` gives, any other path with 404, another method with 405;
// every response ends its connection.  Bounds, so that no client can shut
// the door: a request may take 8 KiB of headers; a connection that sends
// nothing for 2 s is closed; at most kConnections are held, and a new one
// over that closes the oldest one still waiting for its request (a body is
// never waited for: the answer goes out once the headers are in).  The
// door holds at most kDescriptors descriptors.
//
// libmicrohttpd (and the TLS stack it brings) is loaded when a door is
// first made, so a daemon without the endpoint never maps it.  The thread
// starts with SIGHUP and SIGTERM blocked.  `body` runs on that thread.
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
