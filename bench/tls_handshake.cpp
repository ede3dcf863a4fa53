// tls_handshake: the two TLS libraries Debian offers, side by side, as the
// daemon would use them.
//
//   tls_handshake CERT KEY [HANDSHAKES] [HELD]
//
// For OpenSSL 3 and GnuTLS in turn: HANDSHAKES full handshakes (no session
// resumption) over socket pairs, the server on this process's thread and the
// client in a child process, and the server's CPU time per handshake; then
// HELD connections handshaken and left idle, and the server's heap growth
// per connection (mallinfo2), with the library's buffers released while
// idle where it offers that.  Prints one line per library.
#include <gnutls/gnutls.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::size_t HeapInUse() {
  return mallinfo2().uordblks + mallinfo2().hblkhd;
}

// Runs `client` on each of `count` socket pairs' ends in a child process and
// `server` on the other ends here, in turn.  `keep` keeps the server's
// objects (the held case).
struct Pairs {
  std::vector<int> serverEnds;
  std::vector<int> clientEnds;
  explicit Pairs(int count) {
    for (int i = 0; i < count; ++i) {
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::exit(1);
      serverEnds.push_back(ends[0]);
      clientEnds.push_back(ends[1]);
    }
  }
};

template <typename Server, typename Client>
void Run(const char* name, int handshakes, int held, Server server, Client client) {
  for (int round = 0; round < 2; ++round) {
    const int count = round == 0 ? handshakes : held;
    Pairs pairs(count);
    const pid_t child = ::fork();
    if (child == 0) {
      for (int fd : pairs.serverEnds) ::close(fd);
      for (int fd : pairs.clientEnds) client(fd, round == 1);
      // Held: every end stays open until the server lets go of its own.
      char byte;
      if (round == 1) (void)::read(pairs.clientEnds.front(), &byte, 1);
      ::_exit(0);
    }
    for (int fd : pairs.clientEnds) ::close(fd);
    malloc_trim(0);
    const std::size_t heapBefore = HeapInUse();
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::function<void()>> kept;
    for (int fd : pairs.serverEnds) kept.push_back(server(fd));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;
    const std::size_t heapAfter = HeapInUse();
    if (round == 0) {
      std::printf("%-8s handshakes %6d: %7.0f/s wall, %6.1f us server CPU each\n", name, count,
                  count / wall, cpu / count * 1e6);
      std::fflush(stdout);
    } else {
      std::printf("%-8s held %6d: %6.1f KiB heap per idle connection\n", name, count,
                  static_cast<double>(heapAfter - heapBefore) / count / 1024.0);
      std::fflush(stdout);
    }
    for (auto& release : kept) release();
    kept.clear();
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}

// A GnuTLS handshake on a blocking socket, retried past the library's
// non-fatal returns (an interrupted call, a warning alert): its last result.
int GnutlsHandshake(gnutls_session_t session) {
  int result;
  do {
    result = gnutls_handshake(session);
  } while (result < 0 && gnutls_error_is_fatal(result) == 0);
  return result;
}

// The held client keeps its end open until the server is done with all.
void ClientEnd(int fd, bool hold) {
  if (!hold) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tls_handshake CERT KEY [HANDSHAKES] [HELD]\n");
    return 2;
  }
  const char* cert = argv[1];
  const char* key = argv[2];
  const int handshakes = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int held = argc > 4 ? std::atoi(argv[4]) : 1000;

  // OpenSSL 3.
  SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(serverContext, TLS1_2_VERSION);
  SSL_CTX_set_mode(serverContext, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(serverContext, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(serverContext, 0);
  if (SSL_CTX_use_certificate_chain_file(serverContext, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(serverContext, key, SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "tls_handshake: OpenSSL cannot load %s / %s\n", cert, key);
    return 1;
  }
  Run(
      "openssl", handshakes, held,
      [&](int fd) -> std::function<void()> {
        SSL* ssl = SSL_new(serverContext);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) std::fprintf(stderr, "openssl: handshake failed\n");
        return [ssl, fd] {
          SSL_free(ssl);
          ::close(fd);
        };
      },
      [](int fd, bool hold) {
        static SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_connect(ssl);
        ClientEnd(fd, hold);
        if (!hold) SSL_free(ssl);
      });

  // GnuTLS.
  gnutls_certificate_credentials_t credentials;
  gnutls_certificate_allocate_credentials(&credentials);
  if (gnutls_certificate_set_x509_key_file(credentials, cert, key, GNUTLS_X509_FMT_PEM) < 0) {
    std::fprintf(stderr, "tls_handshake: GnuTLS cannot load %s / %s\n", cert, key);
    return 1;
  }
  gnutls_priority_t priority;
  gnutls_priority_init(&priority, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", nullptr);
  Run(
      "gnutls", handshakes, held,
      [&](int fd) -> std::function<void()> {
        gnutls_session_t session;
        gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_TICKETS);
        gnutls_priority_set(session, priority);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
        gnutls_transport_set_int(session, fd);
        const int result = GnutlsHandshake(session);
        if (result < 0) std::fprintf(stderr, "gnutls: %s\n", gnutls_strerror(result));
        return [session, fd] {
          gnutls_deinit(session);
          ::close(fd);
        };
      },
      [&](int fd, bool hold) {
        static gnutls_certificate_credentials_t none = [] {
          gnutls_certificate_credentials_t made;
          gnutls_certificate_allocate_credentials(&made);
          return made;
        }();
        gnutls_session_t session;
        gnutls_init(&session, GNUTLS_CLIENT);
        gnutls_priority_set(session, priority);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, none);
        gnutls_transport_set_int(session, fd);
        GnutlsHandshake(session);
        ClientEnd(fd, hold);
        if (!hold) gnutls_deinit(session);
      });
  return 0;
}
