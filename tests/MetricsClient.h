// What the metrics tests ask the endpoint: one HTTP request on a fresh
// connection (IPv4 or IPv6 loopback), the value of a sample in a scrape.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/NetTestSupport.h"

namespace pellark::test {

constexpr std::uint16_t kMetricsPort = 9400;

// A client socket connected to [::1]:port, or an invalid Fd.
inline Fd ConnectIpv6(std::uint16_t port) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fd();
  }
  return fd;
}

// One HTTP/1.1 request for `target` on a connection of its own; the whole
// response as read within `limit` ("<refused>" when no connection).
inline std::string HttpRequest(const Fd& fd, const std::string& target, const std::string& extra,
                               std::chrono::milliseconds limit, const std::string& method = "GET") {
  if (fd.Get() < 0) return "<refused>";
  SendAll(fd.Get(), method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                        "Connection: close\r\n\r\n");
  return ReadUntilEnd(fd.Get(), limit).bytes;
}

inline std::string HttpGet(std::uint16_t port, const std::string& target, std::string extra = "",
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return HttpRequest(Connect(port), target, extra, limit);
}

inline std::string Scrape(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return HttpGet(kMetricsPort, "/metrics", "", limit);
}

// Whether `response` is a whole scrape: status 200 and the last family.
inline bool WholeScrape(const std::string& response) {
  return response.rfind("HTTP/1.1 200", 0) == 0 &&
         response.find("\npellark_build_info{") != std::string::npos;
}

// The value of the sample `series` (name and labels as printed) in a scrape,
// or -1.
inline double Sample(const std::string& scrape, const std::string& series) {
  const std::string prefix = "\n" + series + " ";
  const std::size_t at = scrape.find(prefix);
  if (at == std::string::npos) return -1;
  return std::atof(scrape.c_str() + at + prefix.size());
}

}  // namespace pellark::test
