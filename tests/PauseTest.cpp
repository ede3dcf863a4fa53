// Whole-program tests of a daemon stopped and continued (SIGSTOP/SIGCONT,
// as the cgroup freezer of a paused container does) while it serves a
// pipelined client: over TCP (the test's own socket) and over TLS (openssl
// s_client), with and without --idle-timeout.  Each stop lands while the
// daemon's reply waits for room (the client stopped reading); every reply
// must arrive once, whole, and the connection stay open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "tests/DaemonHarness.h"
#include "tests/Emulator.h"
#include "tests/PrivateNetwork.h"
#include "tests/RequiredTools.h"
#include "tests/ShellScript.h"
#include "tests/WholeProgramTest.h"

extern char** environ;

namespace pellark::test {
namespace {

constexpr int kStops = 20;
constexpr std::uint16_t kTlsPort = 9443;
// The figures in a plain build; a sanitizer's daemon is many times
// slower, so it answers a tenth as many.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kScale = 10;
#else
constexpr std::size_t kScale = 1;
#endif
const std::string kReply = "indeed\r\n";

// Whether a thread of `pid` is inside send (its reply waits for room).
bool Sending(pid_t pid) {
#ifdef SYS_sendto
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    long call = -1;
    std::istringstream line(ReadFile(task.path().string() + "/syscall"));
    line >> call;
    if (call == SYS_sendto) return true;
#ifdef SYS_socketcall
    // A 32-bit x86 C library sends through socketcall: its first argument
    // names the call (9 send, 11 sendto).
    std::string which;
    line >> which;
    if (call == SYS_socketcall && (which == "0x9" || which == "0xb")) return true;
#endif
  }
#endif
  return false;
}

// A client's two ends: where its lines go and where its replies come from
// (the same socket over TCP; s_client's standard input and output over TLS).
struct Client {
  Fd lines;
  Fd replies;
  pid_t helper = -1;  // s_client, ended by its PID at the end
  ~Client() { Reap(); }
  // Ends the client: its helper killed and reaped, its socket shut down, so
  // a writer of its lines ends too.
  void Reap() {
    if (helper > 0) {
      ::kill(helper, SIGKILL);
      ::waitpid(helper, nullptr, 0);
      helper = -1;
    }
    if (lines.Get() >= 0) ::shutdown(lines.Get(), SHUT_RDWR);
  }
};

struct Case {
  const char* name;
  bool tls;
  bool idleTimeout;
  std::size_t replies;
  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

class PauseTest : public WholeProgramTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    WholeProgramTest::SetUp();
    if (IsSkipped()) return;
    // Small socket buffers in the test's own namespace: a client that stops
    // reading stops the daemon's sends after a few segments.
    std::string why;
    if (!SetSocketBufferCeiling(64 * 1024, why)) GTEST_SKIP() << why;
    if (!GetParam().tls) return;
#ifndef PELLARK_HAS_TLS
    GTEST_SKIP() << "this build has no TLS module";
#endif
    REQUIRE_TOOL(Installed(dir_, "openssl"), "openssl");
    const ShellResult made = RunScript(
        dir_, "cd " + dir_.Path().string() +
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                  "-keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                  "-addext subjectAltName=IP:127.0.0.1\n");
    ASSERT_EQ(made.status, 0) << made.output;
  }

  std::unique_ptr<DaemonProcess> Start() {
    LaunchOptions options = LaunchOptions::Foreground();
    if (GetParam().idleTimeout) options.args.insert(options.args.end(), {"--idle-timeout", "60"});
    if (GetParam().tls) {
      options.args.insert(options.args.end(),
                          {"--tls", std::to_string(kTlsPort), "--tls-cert", dir_.File("cert.pem"),
                           "--tls-key", dir_.File("key.pem")});
    }
    auto daemon = std::make_unique<DaemonProcess>(dir_, options);
    EXPECT_TRUE(daemon->WaitForLogLines(1, 10s)) << daemon->Stderr();
    return daemon;
  }

  void Connect(Client& client) {
    if (!GetParam().tls) {
      client.lines = test::Connect(9300);
      client.replies = Fd(::dup(client.lines.Get()));
      return;
    }
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string address = "127.0.0.1:" + std::to_string(kTlsPort);
    const std::string ca = dir_.File("cert.pem");
    const char* argv[] = {"openssl", "s_client", "-quiet",   "-verify_return_error",
                          "-CAfile", ca.c_str(), "-connect", address.c_str(),
                          nullptr};
    ::posix_spawnp(&client.helper, "openssl", &actions, nullptr, const_cast<char**>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    client.lines = Fd(in[1]);
    client.replies = Fd(out[0]);
  }
};

// Writes all of `bytes` to `fd` (a socket or a pipe); a reader gone is a
// failure, not SIGPIPE.
bool WriteAll(int fd, const std::string& bytes) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads `count` bytes of `fd` into `into` (a read gap of 10 s ends it).
bool ReadInto(int fd, std::size_t count, std::string& into) {
  char chunk[65536];
  for (std::size_t got = 0; got < count;) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 10000) <= 0) return false;
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, count - got));
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return true;
}

TEST_P(PauseTest, EveryReplyArrivesWholeAndTheConnectionStaysOpen) {
  SKIP_UNDER_EMULATOR("/proc/PID/task/*/syscall shows the emulator's own system calls, the host's "
                      "numbers, so a stop in a send cannot be told");
  const Case& c = GetParam();
  const std::size_t replies = c.replies / kScale;
  auto daemon = Start();
  Client client;
  Connect(client);
  ASSERT_GE(client.lines.Get(), 0);
  // The lines go out from a thread of their own: the daemon stops reading
  // them while its replies wait.
  std::jthread writer([&] {
    const std::string batch = [] {
      std::string lines;
      for (int i = 0; i < 2000; ++i) lines += "test\n";
      return lines;
    }();
    for (std::size_t sent = 0; sent < replies; sent += 2000) {
      const std::size_t lines = std::min<std::size_t>(2000, replies - sent);
      if (!WriteAll(client.lines.Get(), batch.substr(0, 5 * lines))) return;
    }
  });
  // Whatever ends the test, the client ends before the writer is joined.
  struct Ender {
    Client& client;
    ~Ender() { client.Reap(); }
  } ender{client};
  std::string received;
  received.reserve(replies * kReply.size() + 64);
  const std::size_t step = replies * kReply.size() / (2 * kStops);
  int inSend = 0;
  for (int stop = 0; stop < kStops; ++stop) {
    ASSERT_TRUE(ReadInto(client.replies.Get(), step, received))
        << "the replies ended after " << received.size() << " bytes (stop " << stop << ")";
    // The client reads nothing now: the daemon's reply soon waits for room.
    inSend += Eventually([&] { return Sending(daemon->Pid()); }, 5s) ? 1 : 0;
    daemon->Signal(SIGSTOP);
    ASSERT_TRUE(Eventually([&] { return ProcessStopped(daemon->Pid()); }, 5s));
    daemon->Signal(SIGCONT);
  }
  const bool all =
      ReadInto(client.replies.Get(), replies * kReply.size() - received.size(), received);
  EXPECT_GE(inSend, kStops / 2) << "too few stops landed in a send to tell";
  ASSERT_TRUE(all) << received.size() / kReply.size() << " of " << replies << " replies";
  std::size_t torn = 0;
  for (std::size_t at = 0; at < received.size(); at += kReply.size()) {
    torn += received.compare(at, kReply.size(), kReply) != 0 ? 1 : 0;
  }
  EXPECT_EQ(torn, 0u) << "replies torn or out of step";
  // Still open: one more line is answered.
  ASSERT_TRUE(WriteAll(client.lines.Get(), "test\n"));
  std::string last;
  EXPECT_TRUE(ReadInto(client.replies.Get(), kReply.size(), last));
  EXPECT_EQ(last, kReply);
  ExpectSigtermEndsWithStatus0(*daemon);
}

INSTANTIATE_TEST_SUITE_P(Cases, PauseTest,
                         ::testing::Values(Case{"TcpIdleTimeout", false, true, 2'000'000},
                                           Case{"Tcp", false, false, 2'000'000},
                                           Case{"TlsIdleTimeout", true, true, 1'000'000},
                                           Case{"Tls", true, false, 1'000'000}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pellark::test
