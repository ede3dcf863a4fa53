// tls_loadgen: TLS clients (OpenSSL) for a line server's TLS port, one
// client for every server measured, so they differ only in the server.
//
//   tls_loadgen pingpong --port P [--connections C] [--depth D] [--threads T] ...
//   tls_loadgen churn    --port P [--threads T] [--resume 1] ...
//   tls_loadgen idle     --port P --connections C --pid PID ...
//   (each with --seconds S, --pid PID[,PID...], --request R --reply R (C
//   escapes as loadgen's), --group G (X25519), --suite S
//   (TLS_AES_256_GCM_SHA384), --tls12 1 (TLS 1.2 only))
//
// pingpong: C connections spread over T threads; each thread sends D
// requests (one write) on each of its connections, then reads the D replies
// of each, for S seconds.  churn: T threads, each connecting, handshaking
// (in full, or resuming the session of its last connection with --resume),
// sending one request, reading its reply and closing, again and again.
// idle: C connections handshaken, one request each, and held; the server's
// resident memory (VmRSS of PID) per connection, S seconds later (1 unless
// given).  The server's certificate is not checked: this measures the
// server, not the trust.
//
// With --pid, the CPU time the kernel counted for those processes (utime
// and stime of /proc/PID/stat, their ended threads included) per request or
// connection; the client's own CPU beside it, and "client_bound=1" when the
// client used 90 % of the cores it may run on, so its figure is its own
// limit rather than the server's.  Output: one human line and one "RESULT"
// line, as loadgen's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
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
  int depth = 1;
  int threads = 0;  // 0: pingpong min(C, 8), churn 8
  double seconds = 3;
  double idleSeconds = 1;
  std::vector<int> pids;
  bool resume = false;
  bool tls12 = false;
  std::string group = "X25519";
  std::string suite = "TLS_AES_256_GCM_SHA384";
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
    } else if (name == "--depth") {
      o.depth = std::atoi(value.c_str());
    } else if (name == "--threads") {
      o.threads = std::atoi(value.c_str());
    } else if (name == "--seconds") {
      o.seconds = std::atof(value.c_str());
      o.idleSeconds = o.seconds;
    } else if (name == "--pid") {
      std::stringstream list(value);
      for (std::string pid; std::getline(list, pid, ',');) o.pids.push_back(std::atoi(pid.c_str()));
    } else if (name == "--resume") {
      o.resume = value == "1";
    } else if (name == "--tls12") {
      o.tls12 = value == "1";
    } else if (name == "--group") {
      o.group = value;
    } else if (name == "--suite") {
      o.suite = value;
    } else if (name == "--request") {
      o.request = bench::Unescape(value);
    } else if (name == "--reply") {
      o.reply = bench::Unescape(value);
    } else {
      std::fprintf(stderr, "tls_loadgen: unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
  if (o.threads == 0) o.threads = o.mode == "pingpong" ? std::min(o.connections, 8) : 8;
  return o;
}

// CPU seconds the kernel counted for `pids` (their ended threads too).
double ServerCpu(const std::vector<int>& pids) {
  double total = 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (int pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) {
        stime = std::atof(field.c_str());
        break;
      }
    }
    total += (utime + stime) / tick;
  }
  return total;
}

double OwnCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int OwnCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

SSL_CTX* Context(const Options& o) {
  static SSL_CTX* context = [&] {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);  // this tool's offer, exactly
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    if (o.tls12) SSL_CTX_set_max_proto_version(made, TLS1_2_VERSION);
    if (SSL_CTX_set1_groups_list(made, o.group.c_str()) != 1 ||
        SSL_CTX_set_ciphersuites(made, o.suite.c_str()) != 1) {
      std::fprintf(stderr, "tls_loadgen: group %s or suite %s refused\n", o.group.c_str(),
                   o.suite.c_str());
      std::exit(2);
    }
    SSL_CTX_set_cipher_list(made, "ECDHE+AESGCM");
    SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    return made;
  }();
  return context;
}

// One client connection, handshaken (resuming `session` when given); closed
// with its closing alert at the end.
class Client {
 public:
  Client(const Options& o, SSL_SESSION* session) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(o.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_ = SSL_new(Context(o));
    SSL_set_fd(ssl_, fd_);
    if (session != nullptr) SSL_set_session(ssl_, session);
    ok_ = SSL_connect(ssl_) == 1;
    if (!ok_) ERR_clear_error();
  }
  ~Client() {
    if (ssl_ != nullptr) {
      if (ok_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool Ok() const { return ok_; }
  bool Resumed() const { return ok_ && SSL_session_reused(ssl_) == 1; }
  SSL_SESSION* Session() const { return SSL_get1_session(ssl_); }

  bool Send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // `count` replies, each checked.
  bool Read(const Options& o, int count) {
    const std::size_t want = o.reply.size() * static_cast<std::size_t>(count);
    got_.clear();
    char chunk[4096];
    while (got_.size() < want) {
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return false;
      got_.append(chunk, static_cast<std::size_t>(n));
    }
    for (std::size_t at = 0; at < want; at += o.reply.size()) {
      if (got_.compare(at, o.reply.size(), o.reply) != 0) return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string got_;
};

struct Totals {
  std::atomic<unsigned long long> done{0};
  std::atomic<unsigned long long> errors{0};
  std::atomic<unsigned long long> resumed{0};
};

void PingPong(const Options& o, int thread, std::atomic<bool>& go, std::atomic<bool>& stop,
              std::atomic<int>& ready, Totals& totals) {
  std::vector<std::unique_ptr<Client>> mine;
  for (int c = thread; c < o.connections; c += o.threads)
    mine.push_back(std::make_unique<Client>(o, nullptr));
  std::string batch;
  for (int i = 0; i < o.depth; ++i) batch += o.request;
  ready.fetch_add(1);
  while (!go.load()) std::this_thread::yield();
  unsigned long long done = 0;
  unsigned long long failed = 0;
  while (!stop.load(std::memory_order_relaxed) && failed == 0) {
    for (auto& client : mine) {
      if (!client->Ok() || !client->Send(batch)) ++failed;
    }
    for (auto& client : mine) {
      if (client->Ok() && client->Read(o, o.depth)) {
        done += static_cast<unsigned long long>(o.depth);
      } else {
        ++failed;
      }
    }
  }
  totals.done.fetch_add(done);
  totals.errors.fetch_add(failed);
}

void Churn(const Options& o, std::atomic<bool>& go, std::atomic<bool>& stop,
           std::atomic<int>& ready, Totals& totals) {
  ready.fetch_add(1);
  while (!go.load()) std::this_thread::yield();
  SSL_SESSION* session = nullptr;
  unsigned long long done = 0;
  unsigned long long failed = 0;
  unsigned long long resumed = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    Client client(o, o.resume ? session : nullptr);
    if (client.Ok() && client.Send(o.request) && client.Read(o, 1)) {
      ++done;
      if (client.Resumed()) ++resumed;
      if (o.resume) {
        // The ticket came after the handshake: the session as it is now.
        if (session != nullptr) SSL_SESSION_free(session);
        session = client.Session();
      }
    } else {
      ++failed;
    }
  }
  if (session != nullptr) SSL_SESSION_free(session);
  totals.done.fetch_add(done);
  totals.errors.fetch_add(failed);
  totals.resumed.fetch_add(resumed);
}

int RunTimed(const Options& o) {
  const bool churn = o.mode == "churn";
  Totals totals;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      if (churn) {
        Churn(o, go, stop, ready, totals);
      } else {
        PingPong(o, t, go, stop, ready, totals);
      }
    });
  }
  while (ready.load() < o.threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double serverBefore = ServerCpu(o.pids);
  const double clientBefore = OwnCpu();
  const auto start = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop.store(true);
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double server = ServerCpu(o.pids) - serverBefore;
  const double client = OwnCpu() - clientBefore;
  const double done = static_cast<double>(totals.done.load());
  const double rate = done / elapsed;
  const double serverUs = done > 0 ? server / done * 1e6 : 0;
  const double clientUs = done > 0 ? client / done * 1e6 : 0;
  const bool clientBound = client / elapsed >= 0.9 * OwnCores();
  std::printf(
      "tls %s: %.0f %s/s over %.1f s (%d connections, depth %d, %d threads); "
      "server %.1f us CPU each, client %.1f us%s; resumed %llu; errors %llu\n",
      o.mode.c_str(), rate, churn ? "connections" : "requests", elapsed,
      churn ? o.threads : o.connections, o.depth, o.threads, serverUs, clientUs,
      clientBound ? " (client-bound)" : "", totals.resumed.load(), totals.errors.load());
  std::printf(
      "RESULT mode=tls-%s rate=%.0f done=%.0f errors=%llu resumed=%llu server_cpu_us=%.1f "
      "client_cpu_us=%.1f client_cores_used=%.2f client_bound=%d\n",
      o.mode.c_str(), rate, done, totals.errors.load(), totals.resumed.load(), serverUs, clientUs,
      client / elapsed, clientBound ? 1 : 0);
  return totals.errors.load() == 0 ? 0 : 1;
}

int RunIdle(const Options& o) {
  const int pid = o.pids.empty() ? 0 : o.pids.front();
  const long before = bench::ProcStatusNumber(pid, "VmRSS:");
  std::vector<std::unique_ptr<Client>> held(static_cast<std::size_t>(o.connections));
  std::atomic<std::size_t> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < o.connections; i += o.threads) {
        auto client = std::make_unique<Client>(o, nullptr);
        if (client->Ok() && client->Send(o.request) && client->Read(o, 1)) answered.fetch_add(1);
        held[static_cast<std::size_t>(i)] = std::move(client);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The server's threads settle into their idle wait (--seconds, 1 by
  // default in this mode).
  std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds));
  const long during = bench::ProcStatusNumber(pid, "VmRSS:");
  const double perConnection = static_cast<double>(during - before) / o.connections;
  std::printf("tls idle: %zu of %d answered; server RSS %ld -> %ld KiB, %.2f KiB/connection\n",
              answered.load(), o.connections, before, during, perConnection);
  std::printf(
      "RESULT mode=tls-idle held=%zu rss_before_kib=%ld rss_held_kib=%ld "
      "kib_per_connection=%.2f\n",
      answered.load(), before, during, perConnection);
  return answered.load() == static_cast<std::size_t>(o.connections) ? 0 : 1;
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
