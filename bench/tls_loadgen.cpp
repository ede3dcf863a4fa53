// tls_loadgen: TLS clients (GnuTLS) for a line server's TLS port.
//
//   tls_loadgen pingpong --port P [--connections C] [--seconds S] ...
//   tls_loadgen churn    --port P [--threads T] [--seconds S] ...
//   tls_loadgen idle     --port P --connections C --pid PID ...
//   (each with --request R --reply R, C escapes as loadgen's)
//
// pingpong: C connections, each on a thread of its own, each handshaken,
// then one request and its reply after another (depth 1) for S seconds.
// churn: T threads, each connecting, handshaking in full (no resumption),
// sending one request, reading its reply and closing, again and again.
// idle: C connections handshaken and held; the server's resident memory
// (VmRSS of PID) per connection.  The server's certificate is not checked:
// this measures the server, not the trust.  Output: one human line and one
// "RESULT" line, as loadgen's.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcStatus.h"
#include "bench/Unescape.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  int port = 9443;
  int connections = 64;
  int threads = 8;
  double seconds = 3;
  int pid = 0;
  std::string request = "test\n";
  std::string reply = "indeed\r\n";
};

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::fprintf(stderr, "usage: tls_loadgen pingpong|churn|idle --port P ...\n");
    std::exit(2);
  }
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--port") {
      o.port = std::atoi(value.c_str());
    } else if (name == "--connections") {
      o.connections = std::atoi(value.c_str());
    } else if (name == "--threads") {
      o.threads = std::atoi(value.c_str());
    } else if (name == "--seconds") {
      o.seconds = std::atof(value.c_str());
    } else if (name == "--pid") {
      o.pid = std::atoi(value.c_str());
    } else if (name == "--request") {
      o.request = bench::Unescape(value);
    } else if (name == "--reply") {
      o.reply = bench::Unescape(value);
    } else {
      std::fprintf(stderr, "tls_loadgen: unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
  return o;
}

gnutls_certificate_credentials_t Credentials() {
  static gnutls_certificate_credentials_t credentials = [] {
    gnutls_certificate_credentials_t made;
    gnutls_certificate_allocate_credentials(&made);
    return made;
  }();
  return credentials;
}

// One client connection, handshaken; closed (with its closing alert) at the
// end.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, Credentials());
    gnutls_transport_set_int(session_, fd_);
    int result;
    do {
      result = gnutls_handshake(session_);
    } while (result < 0 && gnutls_error_is_fatal(result) == 0);
    ok_ = result >= 0;
  }
  ~Client() {
    if (session_ != nullptr) {
      if (ok_) gnutls_bye(session_, GNUTLS_SHUT_WR);
      gnutls_deinit(session_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool Ok() const { return ok_; }

  // One request and its whole reply, checked.
  bool RoundTrip(const Options& o) {
    if (gnutls_record_send(session_, o.request.data(), o.request.size()) !=
        static_cast<ssize_t>(o.request.size())) {
      return false;
    }
    std::string got;
    char chunk[256];
    while (got.size() < o.reply.size()) {
      const ssize_t n = gnutls_record_recv(session_, chunk, sizeof chunk);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return false;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got == o.reply;
  }

 private:
  int fd_ = -1;
  gnutls_session_t session_ = nullptr;
  bool ok_ = false;
};

int RunTimed(const Options& o) {
  const bool churn = o.mode == "churn";
  const int threadCount = churn ? o.threads : o.connections;
  std::atomic<unsigned long long> done{0};
  std::atomic<unsigned long long> errors{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&] {
      std::unique_ptr<Client> held;
      if (!churn) held = std::make_unique<Client>(o.port);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      unsigned long long mine = 0;
      unsigned long long failed = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (churn) {
          Client client(o.port);
          if (client.Ok() && client.RoundTrip(o)) {
            ++mine;
          } else {
            ++failed;
          }
        } else if (held->Ok() && held->RoundTrip(o)) {
          ++mine;
        } else {
          ++failed;
          break;
        }
      }
      done.fetch_add(mine);
      errors.fetch_add(failed);
    });
  }
  while (ready.load() < threadCount) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop.store(true);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& thread : threads) thread.join();
  const double rate = static_cast<double>(done.load()) / elapsed;
  std::printf("tls %s: %.0f %s/s over %.1f s (%d %s); errors %llu\n", o.mode.c_str(), rate,
              churn ? "handshakes" : "requests", elapsed, threadCount,
              churn ? "threads" : "connections", errors.load());
  std::printf("RESULT mode=tls-%s rate=%.0f done=%llu errors=%llu\n", o.mode.c_str(), rate,
              done.load(), errors.load());
  return errors.load() == 0 ? 0 : 1;
}

int RunIdle(const Options& o) {
  const long before = bench::ProcStatusNumber(o.pid, "VmRSS:");
  std::vector<std::unique_ptr<Client>> held;
  std::size_t answered = 0;
  for (int i = 0; i < o.connections; ++i) {
    held.push_back(std::make_unique<Client>(o.port));
    if (held.back()->Ok() && held.back()->RoundTrip(o)) ++answered;
  }
  // The server's threads settle into their idle wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long during = bench::ProcStatusNumber(o.pid, "VmRSS:");
  const double perConnection = static_cast<double>(during - before) / o.connections;
  std::printf("tls idle: %zu of %d answered; server RSS %ld -> %ld KiB, %.2f KiB/connection\n",
              answered, o.connections, before, during, perConnection);
  std::printf(
      "RESULT mode=tls-idle held=%zu rss_before_kib=%ld rss_held_kib=%ld "
      "kib_per_connection=%.2f\n",
      answered, before, during, perConnection);
  return answered == static_cast<std::size_t>(o.connections) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return o.mode == "idle" ? RunIdle(o) : RunTimed(o);
}
