// soak: throws load, hostile clients, signals and faults at the real daemon.
//
//   soak [--long]
//
// Runs in a network namespace of its own (PrivateNetwork.cpp) and, for the
// full file system, a mount namespace of its own; only loopback traffic.
// Every part is bounded in time and count; --long makes them longer.  Prints
// one row per scenario and exits 1 when any failed.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/DaemonHarness.h"
#include "tests/PrivateNetwork.h"

namespace pellark::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  bool ok = true;
  std::string detail;
  void Fail(const std::string& why) {
    if (ok) detail = why;
    ok = false;
  }
};

bool longRun = false;

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool RoundTrip(const Fd& fd) {
  return SendAll(fd.Get(), "test\n") && ReadBytes(fd.Get(), 8, 3s) == "indeed\r\n";
}

// A connection proven by one round trip (so the backlog of 5 never overflows).
Fd OpenServed() {
  Fd fd = Connect(9300);
  if (fd.Get() >= 0 && !RoundTrip(fd)) return Fd();
  return fd;
}

void Stop(DaemonProcess& daemon, Outcome& outcome) {
  const auto status = daemon.Terminate(10s);
  if (!status || !status->Succeeded()) outcome.Fail("did not end with status 0");
}

// 2,000 clients sending "test" in a loop; "shutdown" in the middle.
Outcome ShutdownUnderLoad() {
  Outcome outcome;
  TempDir dir;
  DaemonProcess daemon(dir);
  if (daemon.ConnectWhenListening().Get() < 0) return {false, "not listening"};
  const std::size_t clients = 2000;
  std::vector<Fd> fds;
  for (std::size_t i = 0; i < clients; ++i) {
    fds.push_back(OpenServed());
    if (fds.back().Get() < 0) return {false, "client " + std::to_string(i) + " not served"};
  }
  std::atomic<int> ended{0}, resets{0}, partial{0}, replies{0};
  std::vector<std::thread> workers;
  const std::size_t perWorker = clients / 8;
  for (std::size_t w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      std::vector<bool> done(perWorker, false);
      std::size_t left = perWorker;
      const auto deadline = Clock::now() + 30s;
      while (left > 0 && Clock::now() < deadline) {
        for (std::size_t i = 0; i < perWorker; ++i) {
          if (done[i]) continue;
          const int fd = fds[w * perWorker + i].Get();
          SendAll(fd, "test\n");
          const auto read = ReadUntilEnd(fd, 10s, 8);
          if (read.bytes == "indeed\r\n") {
            ++replies;
            continue;
          }
          if (!read.bytes.empty()) ++partial;
          if (read.reset) ++resets;
          // The end of the stream: nothing may follow.
          done[i] = true;
          --left;
          ++ended;
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);
  Fd sender = Connect(9300);
  SendAll(sender.Get(), "shutdown\n");
  const auto reply = ReadUntilEnd(sender.Get(), 5s);
  for (auto& worker : workers) worker.join();
  if (reply.bytes != "Shutting down\r\n" || !reply.eof) outcome.Fail("shutdown reply");
  if (ended != static_cast<int>(clients)) outcome.Fail(std::to_string(ended) + " clients ended");
  if (partial > 0) outcome.Fail(std::to_string(partial) + " partial replies");
  if (resets > 0) outcome.Fail(std::to_string(resets) + " resets instead of the end");
  const auto status = daemon.WaitExit(25s);
  if (!status || status->code != 0) outcome.Fail("status after shutdown");
  if (outcome.ok) {
    outcome.detail = std::to_string(replies) + " replies, then EOF for all " +
                     std::to_string(clients) + "; status 0";
  }
  return outcome;
}

// A client sending 64 MiB without LF, while a probe is served.
Outcome LongLineFlood() {
  Outcome outcome;
  TempDir dir;
  DaemonProcess daemon(dir);
  Fd probe = daemon.ConnectWhenListening();
  const long before = RssKiB(daemon.Pid());
  std::atomic<bool> flooding{true};
  std::atomic<long> peak{before};
  std::atomic<int> probeFailures{0}, probes{0};
  std::thread watcher([&] {
    while (flooding) {
      peak = std::max(peak.load(), RssKiB(daemon.Pid()));
      if (!RoundTrip(probe)) ++probeFailures;
      ++probes;
      std::this_thread::sleep_for(10ms);
    }
  });
  Fd flood = Connect(9300);
  const std::string chunk(1 << 20, 'x');
  std::size_t sent = 0;
  while (sent < (64u << 20) && SendAll(flood.Get(), chunk)) sent += chunk.size();
  std::this_thread::sleep_for(200ms);
  flooding = false;
  watcher.join();
  if (sent >= (64u << 20)) outcome.Fail("all 64 MiB accepted: not closed at the bound");
  if (peak - before > 16 * 1024) outcome.Fail("RSS grew by " + std::to_string(peak - before));
  if (probeFailures > 0) outcome.Fail(std::to_string(probeFailures) + " probe failures");
  Stop(daemon, outcome);
  if (outcome.ok) {
    outcome.detail = "closed after " + std::to_string(sent >> 20) + " MiB; RSS +" +
                     std::to_string(peak - before) + " KiB; " + std::to_string(probes) +
                     " probes served";
  }
  return outcome;
}

// Connections reset before they are accepted, then a descriptor shortage.
Outcome ResetStormAndExhaustion() {
  Outcome outcome;
  TempDir dir;
  DaemonProcess daemon(dir);
  if (daemon.ConnectWhenListening().Get() < 0) return {false, "not listening"};
  for (int i = 0; i < 500; ++i) {
    Fd fd = Connect(9300);
    SetResetOnClose(fd.Get());
    fd.Reset();
    // Paced to what the listener takes: a full backlog of 5 makes the kernel
    // drop SYNs, and a dropped SYN costs the client a second.
    std::this_thread::sleep_for(200us);
  }
  Fd after = OpenServed();
  if (after.Get() < 0) outcome.Fail("not served after the reset storm");
  // The shortage must fall between two heartbeats: a heartbeat that cannot
  // open the log ends the daemon ("I/O error 24."), as any error on the main
  // thread does.  So start it right after one.
  const std::size_t lines = daemon.LogLines().size();
  if (!daemon.WaitForLogLines(lines + 1, 12s)) outcome.Fail("no heartbeat");
  rlimit normal{};
  ::prlimit(daemon.Pid(), RLIMIT_NOFILE, nullptr, &normal);
  const rlimit low{static_cast<rlim_t>(OpenDescriptors(daemon.Pid()) + 2), normal.rlim_max};
  ::prlimit(daemon.Pid(), RLIMIT_NOFILE, &low, nullptr);
  // Connections that meet the shortage; started without waiting, since a
  // blocking connect to a full backlog could outlast the shortage.
  std::vector<Fd> squeezed;
  for (int i = 0; i < 10; ++i) {
    squeezed.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(9300);
    ::connect(squeezed.back().Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  std::this_thread::sleep_for(1s);
  ::prlimit(daemon.Pid(), RLIMIT_NOFILE, &normal, nullptr);
  squeezed.clear();
  // Served again once the listener's pause after EMFILE is over.
  Fd back;
  const auto deadline = Clock::now() + 5s;
  while (back.Get() < 0 && Clock::now() < deadline) {
    back = OpenServed();
    if (back.Get() < 0) std::this_thread::sleep_for(100ms);
  }
  if (back.Get() < 0) {
    outcome.Fail("not served after the descriptor shortage" +
                 std::string(daemon.Running() ? "" : "; daemon ended: " + daemon.Stderr()));
  }
  if (!RoundTrip(after)) outcome.Fail("an old client lost its service");
  Stop(daemon, outcome);
  if (outcome.ok) outcome.detail = "500 resets, EMFILE for 1 s; new clients served after both";
  return outcome;
}

// Slow and idle clients do not delay a fast one.
Outcome SlowAndIdleClients() {
  Outcome outcome;
  TempDir dir;
  DaemonProcess daemon(dir);
  if (daemon.ConnectWhenListening().Get() < 0) return {false, "not listening"};
  std::vector<Fd> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(OpenServed());
  std::atomic<int> slowServed{0};
  // Opened one at a time and proven by a round trip, like every other client:
  // twenty connects at once would overflow the backlog of 5, and a dropped
  // handshake costs seconds.
  std::vector<Fd> slowFds;
  for (int i = 0; i < 20; ++i) slowFds.push_back(OpenServed());
  std::vector<std::thread> slow;
  for (Fd& fd : slowFds) {
    slow.emplace_back([&] {
      for (char c : std::string("test\n")) {
        SendAll(fd.Get(), std::string(1, c));
        std::this_thread::sleep_for(100ms);
      }
      if (ReadBytes(fd.Get(), 8, 3s) == "indeed\r\n") ++slowServed;
    });
  }
  Fd fast = OpenServed();
  Clock::duration worst{};
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    if (!RoundTrip(fast)) outcome.Fail("fast client failed");
    worst = std::max(worst, Clock::now() - start);
  }
  for (auto& t : slow) t.join();
  const auto worstMs = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
  if (worstMs > 100) outcome.Fail("fast client waited " + std::to_string(worstMs) + " ms");
  if (slowServed != 20) outcome.Fail(std::to_string(slowServed) + " of 20 slow clients served");
  Stop(daemon, outcome);
  if (outcome.ok) {
    outcome.detail = "worst fast round trip " + std::to_string(worstMs) + " ms; 20 slow served";
  }
  return outcome;
}

bool WholeLogLines(const std::string& text, std::string& problem) {
  if (text.empty()) return true;  // between the truncation and the first line
  if (text.rfind("Pellark DaemonLog created at ", 0) != 0) {
    problem = "log does not start with a creation line";
    return false;
  }
  if (text.back() != '\n') {
    problem = "log ends in a partial line";
    return false;
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pellark DaemonLog created at ", 0) != 0 &&
        line.rfind("Pellark Server daemon activated at ", 0) != 0) {
      problem = "odd line: " + line.substr(0, 60);
      return false;
    }
  }
  return true;
}

// SIGHUP at a high rate while clients are served.
Outcome SighupStorm() {
  Outcome outcome;
  TempDir dir;
  DaemonProcess daemon(dir);
  Fd client = daemon.ConnectWhenListening();
  const auto length = longRun ? 30s : 5s;
  const auto end = Clock::now() + length;
  int signals = 0, checks = 0, trips = 0;
  std::string problem;
  while (Clock::now() < end && outcome.ok) {
    for (int i = 0; i < 10; ++i, ++signals) daemon.Signal(SIGHUP);
    if (!WholeLogLines(ReadFile(daemon.LogPath()), problem)) outcome.Fail(problem);
    ++checks;
    if (checks % 10 == 0) {
      if (!RoundTrip(client)) outcome.Fail("client not served");
      ++trips;
    }
    std::this_thread::sleep_for(1ms);
  }
  if (!daemon.Running()) outcome.Fail("daemon ended");
  Stop(daemon, outcome);
  if (outcome.ok) {
    outcome.detail = std::to_string(signals) + " SIGHUPs, " + std::to_string(checks) +
                     " log checks, " + std::to_string(trips) + " round trips";
  }
  return outcome;
}

// SIGTERM at random moments of start-up, serving and a shutdown.
Outcome SigtermAtRandom() {
  Outcome outcome;
  std::mt19937 random(12345);
  const int runs = longRun ? 60 : 12;
  for (int run = 0; run < runs && outcome.ok; ++run) {
    TempDir dir;
    DaemonProcess daemon(dir);
    const int phase = run % 3;
    if (phase == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    } else {
      Fd client = daemon.ConnectWhenListening();
      if (phase == 1) {
        RoundTrip(client);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
      } else {
        SendAll(client.Get(), "shutdown\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 6000));
      }
    }
    const auto status = daemon.Terminate(15s);
    if (!status) {
      outcome.Fail("run " + std::to_string(run) + ": did not end");
    } else if (!status->Succeeded()) {
      outcome.Fail("run " + std::to_string(run) + ": status " + std::to_string(status->code) +
                   " signal " + std::to_string(status->signal));
    }
  }
  if (outcome.ok) outcome.detail = std::to_string(runs) + " runs, each status 0, no signal death";
  return outcome;
}

// The log's file system is full.
Outcome FullFileSystem() {
  Outcome outcome;
  TempDir dir;
  const std::string mountPoint = dir.File("full");
  ::mkdir(mountPoint.c_str(), 0755);
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16k") != 0) {
    return {false, std::string("no private tmpfs: ") + std::strerror(errno)};
  }
  {
    std::ofstream filler(mountPoint + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size());
  }
  LaunchOptions options;
  options.workDir = mountPoint;
  DaemonProcess daemon(dir, options);
  const auto status = daemon.WaitExit(10s);
  const std::string report = MaskPlace(daemon.Stderr());
  const std::string expected =
      "Exception EInOutError in module <unknown> at ########.\nI/O error 28.\n";
  if (!status || status->code != 1) outcome.Fail("status is not 1");
  if (report != expected) outcome.Fail("report: " + report.substr(0, 80));
  ::umount(mountPoint.c_str());
  if (outcome.ok) outcome.detail = "\"I/O error 28.\" on stderr, status 1";
  return outcome;
}

}  // namespace
}  // namespace pellark::test

int main(int argc, char** argv) {
  using namespace pellark::test;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--long") {
      longRun = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: soak [--long] [--only SCENARIO]\n");
      return 2;
    }
  }
  if (!InPrivateNetwork()) {
    std::fprintf(stderr, "soak: no private network namespace: %s\n", PrivateNetworkError().c_str());
    return 1;
  }
  RaiseDescriptorLimit();
  signal(SIGPIPE, SIG_IGN);

  const struct {
    const char* name;
    const char* checked;
    std::function<Outcome()> run;
  } scenarios[] = {
      {"shutdown-under-load", "2000 clients looping test; shutdown mid-way", ShutdownUnderLoad},
      {"long-line-flood", "64 MiB without LF; RSS bound; probe served", LongLineFlood},
      {"resets-and-emfile", "500 resets before accept; EMFILE for 1 s", ResetStormAndExhaustion},
      {"slow-and-idle", "200 idle, 20 slow clients; fast client unhurt", SlowAndIdleClients},
      {"sighup-storm", "SIGHUP every ms; log whole; clients served", SighupStorm},
      {"sigterm-at-random", "SIGTERM in start-up, serving, shutdown", SigtermAtRandom},
      {"full-file-system", "16 KiB tmpfs already full", FullFileSystem},
  };
  bool allOk = true;
  std::printf("%-20s %-48s %-6s %s\n", "scenario", "what was checked", "result", "detail");
  for (const auto& scenario : scenarios) {
    if (!only.empty() && only != scenario.name) continue;
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = scenario.run();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    allOk = allOk && outcome.ok;
    std::printf("%-20s %-48s %-6s %s (%.1f s)\n", scenario.name, scenario.checked,
                outcome.ok ? "pass" : "FAIL", outcome.detail.c_str(), took);
    std::fflush(stdout);
  }
  std::printf("%s\n", allOk ? "soak: all scenarios passed" : "soak: FAILED");
  return allOk ? 0 : 1;
}
