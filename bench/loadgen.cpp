// loadgen: a load generator for line servers, shaped like real clients.
//
//   loadgen pingpong --port P [--host H] [--connections C] [--depth D]
//                    [--threads T] [--seconds S] [--request R] [--reply R]
//                    [--window] [--gentle]
//   loadgen churn    --port P [--threads T] [--seconds S] [--reset] ...
//   loadgen idle     --port P --connections C [--pid PID] [--gentle] ...
//
// --unix PATH in any mode connects to the Unix stream socket at PATH
// instead of host:port.
//
// Connections are opened the way a burst of clients opens them: every
// connect of a client thread at once, many handshakes in flight, none
// waiting for another to be served.  pingpong then writes D requests in one
// write on each of C connections (spread over T client threads), reads the D
// replies, and writes the next batch, for S seconds; --window keeps D
// requests in flight as a sliding window instead (a new request for every
// reply).  Every reply byte is checked against the expected reply.  churn
// connects, sends one request, reads its reply and closes (normally, or with
// a reset), again and again.  idle opens C connections at once, reports how
// long until all were connected, then sends one request on each, all at once,
// and reports how long until all were answered; with --pid it reports the
// server's resident memory per connection.  --gentle opens connections at
// most four at a time, each proven by one round trip before the next (a
// server with a tiny listen backlog survives that, not a real burst).
// Request and reply take C escapes (\n, \r, \t, \\, \xHH), so the same
// tool drives any line server.
//
// Output: one human line and one machine line starting with "RESULT".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcStatus.h"
#include "bench/Unescape.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  std::string unixPath;  // --unix: a Unix socket instead of host:port
  int port = 9300;
  int connections = 1;
  int depth = 1;
  int threads = 1;
  double seconds = 5;
  std::string request = "test\n";
  std::string reply = "indeed\r\n";
  bool reset = false;
  bool window = false;  // sliding-window pipelining instead of batches
  bool gentle = false;  // connect four at a time, each proven by a round trip
  int pid = 0;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "loadgen: %s\nusage: loadgen pingpong|churn|idle --port P [--host H] [--unix PATH] "
               "[--connections C] [--depth D] [--threads T] [--seconds S] [--request R] "
               "[--reply R] [--reset] [--window] [--gentle] [--pid PID]\n",
               why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  if (argc < 2) Usage("no mode");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value for " + flag).c_str());
      return argv[++i];
    };
    if (flag == "--host")
      o.host = value();
    else if (flag == "--unix")
      o.unixPath = value();
    else if (flag == "--port")
      o.port = std::atoi(value().c_str());
    else if (flag == "--connections")
      o.connections = std::atoi(value().c_str());
    else if (flag == "--depth")
      o.depth = std::atoi(value().c_str());
    else if (flag == "--threads")
      o.threads = std::atoi(value().c_str());
    else if (flag == "--seconds")
      o.seconds = std::atof(value().c_str());
    else if (flag == "--request")
      o.request = bench::Unescape(value());
    else if (flag == "--reply")
      o.reply = bench::Unescape(value());
    else if (flag == "--pid")
      o.pid = std::atoi(value().c_str());
    else if (flag == "--reset")
      o.reset = true;
    else if (flag == "--window")
      o.window = true;
    else if (flag == "--gentle")
      o.gentle = true;
    else
      Usage(("unknown flag " + flag).c_str());
  }
  if (o.mode != "pingpong" && o.mode != "churn" && o.mode != "idle") Usage("unknown mode");
  if (o.connections < 1 || o.depth < 1 || o.threads < 1 || o.seconds <= 0 || o.reply.empty()) {
    Usage("counts must be positive");
  }
  o.threads = std::min(o.threads, o.mode == "churn" ? o.threads : o.connections);
  return o;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Where the connections go: host:port over TCP, or a Unix socket (--unix).
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Endpoint Address(const Options& o) {
  Endpoint endpoint;
  if (!o.unixPath.empty()) {
    auto* address = reinterpret_cast<sockaddr_un*>(&endpoint.storage);
    address->sun_family = AF_UNIX;
    if (o.unixPath.size() >= sizeof address->sun_path) Usage("--unix path too long");
    std::memcpy(address->sun_path, o.unixPath.data(), o.unixPath.size());
    endpoint.length = sizeof(sockaddr_un);
    endpoint.family = AF_UNIX;
    return endpoint;
  }
  auto* address = reinterpret_cast<sockaddr_in*>(&endpoint.storage);
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.host.c_str(), &address->sin_addr) != 1) Usage("bad --host");
  endpoint.length = sizeof(sockaddr_in);
  return endpoint;
}

int ConnectBlocking(const Endpoint& address) {
  const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, address.Get(), address.length) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const char* data, std::size_t size);
bool ReadReply(int fd, const std::string& reply, int timeoutMs);

// Connections being opened at once, over all client threads.  A server with
// a small listen backlog drops SYNs when more arrive than it has accepted,
// and each drop costs the client a second; so connections are opened at most
// this many at a time, and each counts as open only once one request has
// been answered on it (the server has accepted it and serves it).
constexpr int kConnectWindow = 4;
std::mutex connectWindowLock;
std::condition_variable connectWindowFree;
int connectsInFlight = 0;

// Opens one connection and proves it with one round trip; -1 on failure.
int OpenServed(const Endpoint& address, const Options& o) {
  {
    std::unique_lock<std::mutex> lock(connectWindowLock);
    connectWindowFree.wait(lock, [] { return connectsInFlight < kConnectWindow; });
    ++connectsInFlight;
  }
  int fd = ConnectBlocking(address);
  if (fd >= 0 &&
      !(SendAll(fd, o.request.data(), o.request.size()) && ReadReply(fd, o.reply, 10000))) {
    ::close(fd);
    fd = -1;
  }
  {
    std::lock_guard<std::mutex> lock(connectWindowLock);
    --connectsInFlight;
  }
  connectWindowFree.notify_one();
  return fd;
}

// Opens `count` connections at once, as a burst of clients does: every
// connect is started before any completes, then the handshakes are awaited
// together until `deadline`.  Returns the connected descriptors (blocking,
// TCP_NODELAY); connects that failed or did not complete in time are closed
// and counted in `failed`.
std::vector<int> OpenAtOnce(const Endpoint& address, int count, Clock::time_point deadline,
                            int& failed) {
  std::vector<int> pending;
  std::vector<int> connected;
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++failed;
      continue;
    }
    const int rc = ::connect(fd, address.Get(), address.length);
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(fd);
      ++failed;
      continue;
    }
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    pending.push_back(fd);
  }
  std::size_t open = pending.size();
  std::vector<epoll_event> events(1024);
  while (open > 0 && Clock::now() < deadline) {
    const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < ready; ++e) {
      const int fd = events[static_cast<std::size_t>(e)].data.fd;
      ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
      --open;
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        ::close(fd);
        ++failed;
        continue;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connected.push_back(fd);
    }
  }
  if (open > 0) {
    // Still in the handshake at the deadline.
    for (int fd : pending) {
      if (std::find(connected.begin(), connected.end(), fd) == connected.end()) {
        epoll_event ignored{};
        if (::epoll_ctl(poller, EPOLL_CTL_DEL, fd, &ignored) == 0) {
          ::close(fd);
          ++failed;
        }
      }
    }
  }
  ::close(poller);
  return connected;
}

// The connections a client thread uses: at once by default, or gently.
std::vector<int> OpenConnections(const Endpoint& address, const Options& o, int count,
                                 int& failed) {
  if (!o.gentle) return OpenAtOnce(address, count, Clock::now() + std::chrono::seconds(30), failed);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = OpenServed(address, o);
    if (fd < 0) {
      ++failed;
    } else {
      fds.push_back(fd);
    }
  }
  return fds;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one whole reply with a deadline; false on mismatch, end or time-out.
bool ReadReply(int fd, const std::string& reply, int timeoutMs) {
  std::string got;
  while (got.size() < reply.size()) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, timeoutMs) <= 0) return false;
    char chunk[256];
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, reply.size() - got.size()), 0);
    if (n <= 0) return false;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got == reply;
}

struct Percentiles {
  double p50 = 0, p99 = 0, p999 = 0;
};

Percentiles Summarise(std::vector<std::uint32_t>& nanos) {
  Percentiles p;
  if (nanos.empty()) return p;
  std::sort(nanos.begin(), nanos.end());
  auto at = [&](double q) {
    return nanos[std::min(nanos.size() - 1, static_cast<std::size_t>(q * nanos.size()))] / 1000.0;
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.p999 = at(0.999);
  return p;
}

std::uint32_t NanosSince(Clock::time_point start) {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return static_cast<std::uint32_t>(std::min<long long>(n, UINT32_MAX));
}

struct ThreadResult {
  std::uint64_t done = 0;
  std::uint64_t errors = 0;
  std::vector<std::uint32_t> latencies;  // ns
};

// ---- pingpong ---------------------------------------------------------------

struct Connection {
  int fd = -1;
  std::size_t replyOffset = 0;          // bytes of the current reply seen so far
  std::vector<Clock::time_point> sent;  // ring of send times, `depth` long
  std::size_t head = 0, count = 0;
  bool failed = false;
};

// All client threads have opened their connections: the measured run starts.
struct StartLine {
  std::mutex lock;
  std::condition_variable ready;
  int waiting = 0;
  int threads = 0;
  Clock::time_point stopAt;
  double seconds = 0;

  Clock::time_point Arrive() {
    std::unique_lock<std::mutex> guard(lock);
    if (++waiting == threads) {
      stopAt = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      ready.notify_all();
    } else {
      ready.wait(guard, [&] { return waiting == threads; });
    }
    return stopAt;
  }
};

void PingpongThread(const Options& o, int connectionCount, StartLine& start, ThreadResult& result) {
  const Endpoint address = Address(o);
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  int failed = 0;
  const std::vector<int> fds = OpenConnections(address, o, connectionCount, failed);
  result.errors += static_cast<std::uint64_t>(failed);
  std::vector<Connection> connections(fds.size());
  std::string batch;
  for (int i = 0; i < o.depth; ++i) batch += o.request;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    Connection& c = connections[i];
    c.fd = fds[i];
    c.sent.resize(static_cast<std::size_t>(o.depth));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &event);
  }
  const Clock::time_point stopAt = start.Arrive();
  for (Connection& c : connections) {
    if (c.failed) continue;
    const auto now = Clock::now();
    for (int i = 0; i < o.depth; ++i) c.sent[(c.head + c.count++) % c.sent.size()] = now;
    if (!SendAll(c.fd, batch.data(), batch.size())) c.failed = true;
  }
  result.latencies.reserve(1 << 20);
  std::vector<epoll_event> events(256);
  std::vector<char> buffer(1 << 16);
  std::string refill;
  while (Clock::now() < stopAt) {
    const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < ready; ++e) {
      Connection& c = connections[events[e].data.u64];
      if (c.failed) continue;
      const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        ++result.errors;
        c.failed = true;
        ::epoll_ctl(poller, EPOLL_CTL_DEL, c.fd, nullptr);
        continue;
      }
      int completed = 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[static_cast<std::size_t>(i)] != o.reply[c.replyOffset]) {
          ++result.errors;
          c.failed = true;
          break;
        }
        if (++c.replyOffset == o.reply.size()) {
          c.replyOffset = 0;
          ++completed;
          result.latencies.push_back(NanosSince(c.sent[c.head]));
          c.head = (c.head + 1) % c.sent.size();
          --c.count;
        }
      }
      if (c.failed) continue;
      result.done += static_cast<std::uint64_t>(completed);
      // Batches: the next D requests go out in one write once all D replies
      // are in.  Window: a new request for every reply.
      const int refills = o.window ? completed : (c.count == 0 ? o.depth : 0);
      if (refills > 0 && Clock::now() < stopAt) {
        refill.clear();
        const auto now = Clock::now();
        for (int i = 0; i < refills; ++i) {
          refill += o.request;
          c.sent[(c.head + c.count++) % c.sent.size()] = now;
        }
        if (!SendAll(c.fd, refill.data(), refill.size())) c.failed = true;
      }
    }
  }
  for (Connection& c : connections) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(poller);
}

// ---- churn ------------------------------------------------------------------

void ChurnThread(const Options& o, StartLine& startLine, ThreadResult& result) {
  const Endpoint address = Address(o);
  const Clock::time_point stopAt = startLine.Arrive();
  result.latencies.reserve(1 << 18);
  while (Clock::now() < stopAt) {
    const auto start = Clock::now();
    const int fd = ConnectBlocking(address);
    bool ok =
        fd >= 0 && SendAll(fd, o.request.data(), o.request.size()) && ReadReply(fd, o.reply, 5000);
    if (fd >= 0) {
      if (o.reset) {
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      ::close(fd);
    }
    if (ok) {
      ++result.done;
      result.latencies.push_back(NanosSince(start));
    } else {
      ++result.errors;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// ---- idle -------------------------------------------------------------------

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends one request on every connection at once, then collects the replies;
// returns how many were answered correctly before `deadline`.
std::size_t AnswerAll(const std::vector<int>& fds, const Options& o, Clock::time_point deadline) {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::size_t> seen(fds.size(), 0);
  std::size_t open = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!SendAll(fds[i], o.request.data(), o.request.size())) continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fds[i], &event);
    ++open;
  }
  std::size_t answered = 0;
  std::vector<epoll_event> events(1024);
  char chunk[256];
  while (open > 0 && Clock::now() < deadline) {
    const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < ready; ++e) {
      const std::size_t i = events[static_cast<std::size_t>(e)].data.u64;
      const ssize_t n =
          ::recv(fds[i], chunk, std::min(sizeof chunk, o.reply.size() - seen[i]), MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      bool done = n <= 0;
      if (n > 0) {
        done = o.reply.compare(seen[i], static_cast<std::size_t>(n), chunk,
                               static_cast<std::size_t>(n)) != 0;
        seen[i] += static_cast<std::size_t>(n);
        if (!done && seen[i] == o.reply.size()) {
          ++answered;
          done = true;
        }
      }
      if (done) {
        ::epoll_ctl(poller, EPOLL_CTL_DEL, fds[i], nullptr);
        --open;
      }
    }
  }
  ::close(poller);
  return answered;
}

int RunIdle(const Options& o) {
  const Endpoint address = Address(o);
  const long rssBefore = o.pid > 0 ? bench::ProcStatusNumber(o.pid, "VmRSS:") : -1;
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  int failed = 0;
  std::vector<int> fds;
  if (o.gentle) {
    // Opened from several threads, each connection proven by one round trip.
    std::mutex fdsLock;
    std::atomic<int> next{0};
    std::vector<std::thread> openers;
    for (int t = 0; t < kConnectWindow; ++t) {
      openers.emplace_back([&] {
        while (next++ < o.connections && Clock::now() < deadline) {
          const int fd = OpenServed(address, o);
          if (fd < 0) break;
          std::lock_guard<std::mutex> lock(fdsLock);
          fds.push_back(fd);
        }
      });
    }
    for (auto& opener : openers) opener.join();
  } else {
    fds = OpenAtOnce(address, o.connections, deadline, failed);
  }
  const double connectSeconds = SecondsSince(start);
  // The server may still be starting a thread for the last ones: wait until
  // its thread count stops growing (bounded), then read its memory.
  if (o.pid > 0) {
    long threads = -1;
    for (int i = 0; i < 100; ++i) {
      const long now = bench::ProcStatusNumber(o.pid, "Threads:");
      if (now == threads) break;
      threads = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const long rssHeld = o.pid > 0 ? bench::ProcStatusNumber(o.pid, "VmRSS:") : -1;
  const auto askedAt = Clock::now();
  const std::size_t answered = AnswerAll(fds, o, askedAt + std::chrono::seconds(30));
  const double answerSeconds = SecondsSince(askedAt);
  const long rssAfter = o.pid > 0 ? bench::ProcStatusNumber(o.pid, "VmRSS:") : -1;
  for (int fd : fds) ::close(fd);
  const double held = static_cast<double>(fds.size());
  const double perConnection =
      o.pid > 0 && held > 0 ? static_cast<double>(rssAfter - rssBefore) / held : -1;
  std::printf(
      "idle: %zu of %d connections held after %.2f s (%s), %zu answered in %.2f s; server RSS "
      "%ld -> %ld -> %ld KiB, %.2f KiB per connection\n",
      fds.size(), o.connections, connectSeconds, o.gentle ? "gently" : "all at once", answered,
      answerSeconds, rssBefore, rssHeld, rssAfter, perConnection);
  std::printf(
      "RESULT mode=idle connections=%d held=%zu connect_s=%.3f answered=%zu answer_s=%.3f "
      "rss_before_kib=%ld rss_held_kib=%ld rss_after_kib=%ld kib_per_connection=%.2f\n",
      o.connections, fds.size(), connectSeconds, answered, answerSeconds, rssBefore, rssHeld,
      rssAfter, perConnection);
  return fds.size() == static_cast<std::size_t>(o.connections) && answered == fds.size() ? 0 : 1;
}

int RunTimed(const Options& o) {
  std::vector<ThreadResult> results(static_cast<std::size_t>(o.threads));
  std::vector<std::thread> threads;
  StartLine start;
  start.threads = o.threads;
  start.seconds = o.seconds;
  for (int t = 0; t < o.threads; ++t) {
    const int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
    threads.emplace_back([&, t, share] {
      if (o.mode == "pingpong") {
        PingpongThread(o, share, start, results[static_cast<std::size_t>(t)]);
      } else {
        ChurnThread(o, start, results[static_cast<std::size_t>(t)]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed =
      o.seconds + std::chrono::duration<double>(Clock::now() - start.stopAt).count();
  ThreadResult total;
  for (auto& r : results) {
    total.done += r.done;
    total.errors += r.errors;
    total.latencies.insert(total.latencies.end(), r.latencies.begin(), r.latencies.end());
  }
  const Percentiles p = Summarise(total.latencies);
  const double rate = static_cast<double>(total.done) / elapsed;
  const char* unit = o.mode == "pingpong" ? "requests" : "connections";
  std::printf(
      "%s: %.0f %s/s over %.1f s (%d conn, depth %d, %d threads%s); latency us p50 %.1f "
      "p99 %.1f p99.9 %.1f; errors %llu\n",
      o.mode.c_str(), rate, unit, elapsed, o.connections, o.depth, o.threads,
      o.reset ? ", reset close" : "", p.p50, p.p99, p.p999,
      static_cast<unsigned long long>(total.errors));
  std::printf(
      "RESULT mode=%s rate=%.0f done=%llu errors=%llu p50_us=%.1f p99_us=%.1f "
      "p999_us=%.1f connections=%d depth=%d threads=%d reset=%d\n",
      o.mode.c_str(), rate, static_cast<unsigned long long>(total.done),
      static_cast<unsigned long long>(total.errors), p.p50, p.p99, p.p999, o.connections, o.depth,
      o.threads, o.reset ? 1 : 0);
  return total.errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  RaiseDescriptorLimit();
  return options.mode == "idle" ? RunIdle(options) : RunTimed(options);
}
