// soak: throws load, hostile clients, signals and faults at the real daemon.
//
//   soak [--long]
//
// Runs in a network namespace of its own (PrivateNetwork.cpp); only loopback
// traffic.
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

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/DaemonHarness.h"
#include "tests/MemoryGroup.h"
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

// Sums utime and stime of `pid`, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

// The daemon's RSS once it has served a few clients, so the code of every
// path (a reply, a connection's end) has been touched: the level before a
// flood.
long WarmRss(DaemonProcess& daemon) {
  for (int i = 0; i < 20; ++i) {
    Fd fd = Connect(9300);
    RoundTrip(fd);
  }
  std::this_thread::sleep_for(100ms);
  return RssKiB(daemon.Pid());
}

long ThreadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

// `count` connections to the daemon, opened at once `batch` at a time.
std::vector<Fd> ConnectInBatches(std::size_t count, std::size_t batch) {
  std::vector<Fd> clients;
  for (std::size_t done = 0; done < count; done += batch) {
    for (Fd& fd : ConnectAtOnce(9300, std::min(batch, count - done), 10s)) {
      clients.push_back(std::move(fd));
    }
  }
  return clients;
}

// Waits (bounded) until the daemon's RSS is under `limitKiB`; returns it.
long RssSettlesUnder(pid_t pid, long limitKiB, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  long rss = RssKiB(pid);
  while (rss >= limitKiB && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    rss = RssKiB(pid);
  }
  return rss;
}

Clock::duration ProbeTime(Outcome& outcome) {
  const auto start = Clock::now();
  Fd probe = Connect(9300);
  if (probe.Get() < 0 || !RoundTrip(probe)) outcome.Fail("probe not answered");
  return Clock::now() - start;
}

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Sends `bytes` to every client without waiting on any: a closed client's
// send fails, a held one's fills up; bounded by `limit` in all.
void SendToAll(const std::vector<Fd>& clients, const std::string& bytes,
               std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<std::thread> senders;
  for (std::size_t t = 0; t < 16; ++t) {
    senders.emplace_back([&, t] {
      for (std::size_t i = t; i < clients.size(); i += 16) {
        std::size_t sent = 0;
        while (sent < bytes.size() && Clock::now() < deadline) {
          const ssize_t n = ::send(clients[i].Get(), bytes.data() + sent, bytes.size() - sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            sent += static_cast<std::size_t>(n);
          } else if (n < 0 && errno == EAGAIN) {
            pollfd wait{clients[i].Get(), POLLOUT, 0};
            ::poll(&wait, 1, 100);
          } else {
            break;
          }
        }
      }
    });
  }
  for (auto& sender : senders) sender.join();
}

// Clients that answer (held), and those that read the end at once.
std::pair<std::size_t, std::size_t> HeldAndClosed(std::vector<Fd>& clients, Outcome& outcome) {
  for (const Fd& fd : clients) SendAll(fd.Get(), "test\n");
  std::size_t held = 0, closed = 0;
  for (Fd& fd : clients) {
    const auto read = ReadUntilEnd(fd.Get(), 5s, 8);
    if (read.bytes == "indeed\r\n") {
      ++held;
    } else if (read.eof && read.bytes.empty()) {
      ++closed;
      fd.Reset();
    } else {
      outcome.Fail("a client got neither a reply nor the end");
    }
  }
  std::erase_if(clients, [](const Fd& fd) { return fd.Get() < 0; });
  return {held, closed};
}

// Idle connections up to the cap that the descriptor limit sets, and 1,000
// more: the daemon lives, its heartbeat goes on, those over the cap are
// closed at once and the held ones are served.
Outcome DescriptorFlood() {
  Outcome outcome;
  TempDir dir;
  LaunchOptions launch;
  launch.maxDescriptors = 4096;
  DaemonProcess daemon(dir, launch);
  if (!daemon.ParentStatus().Succeeded()) return {false, "did not start: " + daemon.Stderr()};
  const long before = WarmRss(daemon);
  std::vector<Fd> clients = ConnectInBatches(5100, 510);
  // Which are held: those that answer; the others read the end at once.
  const auto [held, closed] = HeldAndClosed(clients, outcome);
  std::vector<Fd> kept = std::move(clients);
  if (held + closed != 5100) outcome.Fail(std::to_string(held + closed) + " of 5100 settled");
  if (held < 3900 || held >= 4096) outcome.Fail(std::to_string(held) + " held");
  const std::size_t lines = daemon.LogLines().size();
  if (!daemon.WaitForLogLines(lines + 1, 12s)) outcome.Fail("no heartbeat at the cap");
  if (!daemon.Running()) return {false, "ended: " + daemon.Stderr()};
  kept.pop_back();  // one leaves; its place is free at once
  std::this_thread::sleep_for(20ms);
  const long probeMs = Ms(ProbeTime(outcome));
  if (probeMs >= 10) outcome.Fail("probe took " + std::to_string(probeMs) + " ms");
  const long heldRss = RssKiB(daemon.Pid());
  kept.clear();
  const long after = RssSettlesUnder(daemon.Pid(), before * 3 / 2, 2s);
  if (after >= before * 3 / 2) {
    outcome.Fail("RSS " + std::to_string(after) + " KiB, before " + std::to_string(before));
  }
  Stop(daemon, outcome);
  if (outcome.ok) {
    outcome.detail = std::to_string(held) + " held, " + std::to_string(closed) +
                     " closed at once; probe " + std::to_string(probeMs) + " ms; RSS " +
                     std::to_string(before) + " -> " + std::to_string(heldRss) + " -> " +
                     std::to_string(after) + " KiB";
  }
  return outcome;
}

// Clients each sending 1 MiB less 100 bytes without a line end, and holding.
Outcome InputFlood() {
  Outcome outcome;
  TempDir dir;
  DaemonProcess daemon(dir);
  if (!daemon.ParentStatus().Succeeded()) return {false, "did not start"};
  const long before = WarmRss(daemon);
  const std::size_t count = longRun ? 10000 : 2000;
  std::vector<Fd> clients = ConnectInBatches(count, 500);
  if (clients.size() != count) outcome.Fail(std::to_string(clients.size()) + " connected");
  const std::string almost((1 << 20) - 100, 'z');
  std::atomic<long> peak{before};
  std::atomic<bool> flooding{true};
  std::atomic<int> probeFailures{0};
  std::thread watcher([&] {
    while (flooding) {
      peak = std::max(peak.load(), RssKiB(daemon.Pid()));
      Fd probe = Connect(9300);
      if (probe.Get() < 0 || !RoundTrip(probe)) ++probeFailures;
      std::this_thread::sleep_for(20ms);
    }
  });
  SendToAll(clients, almost, 20s);
  std::this_thread::sleep_for(500ms);
  flooding = false;
  watcher.join();
  // Survivors finish their line; the next line must be served whole.
  int survivors = 0, whole = 0;
  for (const Fd& fd : clients) {
    if (!SendAll(fd.Get(), "\ntest\n")) continue;
    const auto read = ReadUntilEnd(fd.Get(), 2s, 8);
    if (read.eof && read.bytes.empty()) continue;  // closed by the budget
    ++survivors;
    if (read.bytes == "indeed\r\n") ++whole;
  }
  const long budgetKiB = 64 * 1024;
  const long idleKiB = static_cast<long>(count) * 10;
  if (peak - before > budgetKiB + 64 * 1024 + idleKiB) {
    outcome.Fail("RSS grew by " + std::to_string(peak - before) + " KiB");
  }
  if (probeFailures > 0) outcome.Fail(std::to_string(probeFailures) + " probes failed");
  if (whole != survivors) outcome.Fail(std::to_string(survivors - whole) + " survivors lost bytes");
  clients.clear();
  const long after = RssSettlesUnder(daemon.Pid(), before * 3 / 2, 2s);
  if (after >= before * 3 / 2) {
    outcome.Fail("RSS after " + std::to_string(after) + " KiB, before " + std::to_string(before));
  }
  Stop(daemon, outcome);
  if (outcome.ok) {
    outcome.detail = std::to_string(count) + " clients, " + std::to_string(survivors) +
                     " held to the end and served whole; RSS " + std::to_string(before) +
                     " -> peak " + std::to_string(peak) + " -> " + std::to_string(after) + " KiB";
  }
  return outcome;
}

// The thread limit reached: extra connections are closed, the listener
// lives, the probe is answered.  Threads count per user, so the daemon runs
// as a user of its own.
Outcome ThreadLimit() {
  Outcome outcome;
  if (!HostRoot()) return {true, "skipped: needs root to run as another user"};
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0777);
  LaunchOptions launch;
  launch.uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
  launch.maxProcesses = longRun ? 2000 : 500;
  DaemonProcess daemon(dir, launch);
  if (!daemon.ParentStatus().Succeeded()) return {false, "did not start"};
  const std::size_t count = longRun ? 5000 : 1200;
  std::vector<Fd> clients = ConnectInBatches(count, 400);
  std::size_t served = 0, closed = 0;
  for (const Fd& fd : clients) SendAll(fd.Get(), "test\n");
  for (const Fd& fd : clients) {
    const auto read = ReadUntilEnd(fd.Get(), 5s, 8);
    if (read.bytes == "indeed\r\n") ++served;
    if (read.eof && read.bytes.empty()) ++closed;
  }
  if (closed == 0) outcome.Fail("the limit was never reached");
  if (served + closed != clients.size()) outcome.Fail("some clients neither served nor closed");
  clients.resize(clients.size() / 2);  // half of them end, at the limit
  Fd probe;
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline && !(probe = Connect(9300), RoundTrip(probe))) {
    std::this_thread::sleep_for(20ms);
  }
  if (!daemon.Running()) return {false, "daemon ended"};
  Stop(daemon, outcome);
  if (outcome.ok) {
    outcome.detail = std::to_string(served) + " served, " + std::to_string(closed) +
                     " closed at the limit; alive after half ended";
  }
  return outcome;
}

// Clients that send one byte a second: nobody waits for them, nothing spins.
Outcome TricklingClients() {
  Outcome outcome;
  TempDir dir;
  DaemonProcess daemon(dir);
  if (!daemon.ParentStatus().Succeeded()) return {false, "did not start"};
  const std::size_t count = longRun ? 5000 : 1000;
  std::vector<Fd> clients = ConnectInBatches(count, 500);
  // Every client served by its thread before the trickle starts.
  const auto settled = Clock::now() + 10s;
  while (ThreadCount(daemon.Pid()) < static_cast<long>(count) && Clock::now() < settled) {
    std::this_thread::sleep_for(10ms);
  }
  const long cpuBefore = CpuTicks(daemon.Pid());
  // The probe runs beside the clients, as an unrelated client would.
  std::atomic<bool> trickling{true};
  Clock::duration worst{};
  std::thread prober([&] {
    while (trickling) {
      worst = std::max(worst, ProbeTime(outcome));
      std::this_thread::sleep_for(50ms);
    }
  });
  // Each client sends one byte a second, the clients spread over the second
  // as independent clients are.
  const std::string request = "test\n";
  const auto start = Clock::now();
  for (std::size_t second = 0; second < request.size(); ++second) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      std::this_thread::sleep_until(start + std::chrono::seconds(second) +
                                    std::chrono::microseconds(1000000 * i / clients.size()));
      SendAll(clients[i].Get(), request.substr(second, 1));
    }
  }
  trickling = false;
  prober.join();
  std::size_t answered = 0;
  for (const Fd& fd : clients) answered += ReadBytes(fd.Get(), 8, 3s) == "indeed\r\n";
  const long cpuTicks = CpuTicks(daemon.Pid()) - cpuBefore;
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (Ms(worst) >= 10) outcome.Fail("probe waited " + std::to_string(Ms(worst)) + " ms");
  if (answered != clients.size()) outcome.Fail(std::to_string(answered) + " answered");
  // 5 s of trickling: a spinning thread would burn seconds of CPU.
  if (cpuTicks > ticksPerSecond) outcome.Fail(std::to_string(cpuTicks) + " ticks of CPU");
  Stop(daemon, outcome);
  if (outcome.ok) {
    outcome.detail = std::to_string(count) + " clients; worst probe " + std::to_string(Ms(worst)) +
                     " ms; daemon CPU " + std::to_string(cpuTicks * 1000 / ticksPerSecond) +
                     " ms in 5 s";
  }
  return outcome;
}

// SIGTERM and SIGHUP right after a burst of 30 connections.
Outcome SignalsAfterBursts() {
  Outcome outcome;
  long worstTerm = 0, worstHup = 0;
  for (int trial = 0; trial < 40 && outcome.ok; ++trial) {
    TempDir dir;
    DaemonProcess daemon(dir);
    std::vector<Fd> burst = ConnectAtOnce(9300, 30, 5s);
    for (const Fd& fd : burst) SendAll(fd.Get(), "test\n");
    const auto sent = Clock::now();
    if (trial % 2 == 1) {
      { std::ofstream(daemon.LogPath(), std::ios::app) << "marker\n"; }
      daemon.Signal(SIGHUP);
      while (ReadFile(daemon.LogPath()).find("marker") != std::string::npos &&
             Clock::now() - sent < 2s) {
        std::this_thread::sleep_for(1ms);
      }
      worstHup = std::max(worstHup, Ms(Clock::now() - sent));
      if (Clock::now() - sent >= 1s) outcome.Fail("SIGHUP acted after a second");
      daemon.Terminate(3s);
      continue;
    }
    const auto status = daemon.Terminate(3s);
    worstTerm = std::max(worstTerm, Ms(Clock::now() - sent));
    if (!status || !status->Succeeded()) outcome.Fail("SIGTERM: no status 0");
    if (Clock::now() - sent >= 1s) outcome.Fail("SIGTERM acted after a second");
  }
  if (outcome.ok) {
    outcome.detail = "20 trials each; worst SIGTERM " + std::to_string(worstTerm) +
                     " ms, worst SIGHUP " + std::to_string(worstHup) + " ms";
  }
  return outcome;
}

// The heartbeat lines on a foreground daemon's console.
std::size_t ConsoleHeartbeats(const DaemonProcess& daemon) {
  const std::string out = daemon.Stdout();
  std::size_t count = 0;
  for (std::size_t at = 0; (at = out.find("daemon activated at", at)) != std::string::npos; ++at) {
    ++count;
  }
  return count;
}

// A memory group of 64 MiB: 5,000 idle clients, then 5,000 lines of 100 KiB
// without LF.  No OOM kill, the heartbeat on time, a new client served
// once they leave, those over the cap closed at once.
Outcome MemoryGroupFlood() {
  Outcome outcome;
  MemoryGroup group(std::uint64_t{64} << 20);
  if (!group.Usable()) return {true, "skipped: no memory control group can be made here"};
  TempDir dir;
  LaunchOptions launch = LaunchOptions::Foreground();
  launch.memoryGroup = group.Path();
  DaemonProcess daemon(dir, launch);
  if (!daemon.WaitForLogLines(2, 5s)) return {false, "did not start: " + daemon.Stderr()};
  const std::size_t count = 5000;
  const auto connectStart = Clock::now();
  std::vector<Fd> clients = ConnectInBatches(count, 500);
  if (clients.size() != count) outcome.Fail(std::to_string(clients.size()) + " connected");
  const auto [held, closed] = HeldAndClosed(clients, outcome);
  const long settleMs = Ms(Clock::now() - connectStart);
  SendToAll(clients, std::string(100 * 1024, 'g'), 20s);
  const std::size_t beats = ConsoleHeartbeats(daemon);
  const auto beatStart = Clock::now();
  daemon.Signal(SIGHUP);  // the log made anew at once: the main loop answers
  while (ConsoleHeartbeats(daemon) == beats && Clock::now() - beatStart < 5s && daemon.Running()) {
    std::this_thread::sleep_for(5ms);
  }
  const long beatMs = Ms(Clock::now() - beatStart);
  if (!daemon.Running())
    return {false, "ended (OOM kill: " + std::to_string(group.OomKilled()) + ")"};
  if (group.OomKilled()) outcome.Fail("a process of the group was killed for memory");
  if (beatMs >= 1000) outcome.Fail("the heartbeat came after " + std::to_string(beatMs) + " ms");
  clients.clear();
  Fd next;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until && !(next = OpenServed(), next.Get() >= 0)) {
    std::this_thread::sleep_for(20ms);
  }
  if (next.Get() < 0) outcome.Fail("no new client served once they left");
  const long rss = RssKiB(daemon.Pid());
  Stop(daemon, outcome);
  if (outcome.ok) {
    outcome.detail = std::to_string(held) + " held, " + std::to_string(closed) +
                     " closed at once (all settled in " + std::to_string(settleMs) +
                     " ms); heartbeat " + std::to_string(beatMs) + " ms after SIGHUP; RSS " +
                     std::to_string(rss) + " KiB";
  }
  return outcome;
}

// The descriptor limit lowered from outside to what the daemon holds + 40,
// then 300 idle clients: the next heartbeat still opens the log.
Outcome RuntimeDescriptorLimit() {
  Outcome outcome;
  TempDir dir;
  DaemonProcess daemon(dir);
  if (!daemon.ParentStatus().Succeeded()) return {false, "did not start"};
  const rlim_t low = static_cast<rlim_t>(OpenDescriptors(daemon.Pid())) + 40;
  rlimit current{};
  ::prlimit(daemon.Pid(), RLIMIT_NOFILE, nullptr, &current);
  const rlimit lowered{low, current.rlim_max};
  if (::prlimit(daemon.Pid(), RLIMIT_NOFILE, &lowered, nullptr) != 0) return {false, "prlimit"};
  std::vector<Fd> clients = ConnectInBatches(300, 100);
  const auto [held, closed] = HeldAndClosed(clients, outcome);
  const std::size_t lines = daemon.LogLines().size();
  if (!daemon.WaitForLogLines(lines + 1, 12s)) outcome.Fail("no heartbeat at the lowered limit");
  if (!daemon.Running()) return {false, "ended: " + daemon.Stderr()};
  if (HeldAndClosed(clients, outcome).first != held) outcome.Fail("held clients lost");
  Stop(daemon, outcome);
  if (outcome.ok) {
    outcome.detail = "limit " + std::to_string(low) + ": " + std::to_string(held) + " held, " +
                     std::to_string(closed) + " closed at once; heartbeat on time";
  }
  return outcome;
}

// The 32-bit build (if built: build/x86) with 18,000 clients at once: the
// cap fits its address space, which keeps a margin; held ones are served.
Outcome AddressSpace32() {
  Outcome outcome;
  std::string program = PELLARK_DAEMON;
  const std::size_t at = program.rfind("/debug/bin/");
  if (at == std::string::npos) return {true, "skipped: no 32-bit build beside this one"};
  program.replace(at, 11, "/x86/bin/");
  if (::access(program.c_str(), X_OK) != 0)
    return {true, "skipped: no 32-bit build (make check PRESET=x86)"};
  TempDir dir;
  LaunchOptions launch;
  launch.program = program;
  DaemonProcess daemon(dir, launch);
  if (!daemon.ParentStatus().Succeeded()) return {false, "did not start: " + daemon.Stderr()};
  const std::size_t count = 18000;
  std::vector<Fd> clients = ConnectInBatches(count, 1000);
  const auto [held, closed] = HeldAndClosed(clients, outcome);
  std::uint64_t vmKiB = 0;
  {
    std::ifstream status("/proc/" + std::to_string(daemon.Pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) vmKiB = std::strtoull(line.c_str() + 7, nullptr, 10);
    }
  }
  if (!daemon.Running()) return {false, "ended: " + daemon.Stderr()};
  if (held >= count) outcome.Fail("all held: the address space sets no cap");
  if (vmKiB > (std::uint64_t{4} << 20) - (std::uint64_t{128} << 10)) {
    outcome.Fail("address space " + std::to_string(vmKiB >> 10) + " MiB: no margin left");
  }
  clients.pop_back();  // one leaves: its place is free at once
  std::this_thread::sleep_for(20ms);
  if (ProbeTime(outcome) > 1s) outcome.Fail("probe slow");
  clients.clear();
  Stop(daemon, outcome);
  if (outcome.ok) {
    outcome.detail = std::to_string(held) + " held, " + std::to_string(closed) +
                     " closed at once; address space " + std::to_string(vmKiB >> 10) + " MiB";
  }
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
      {"descriptor-flood", "NOFILE 4096: cap + 1000 more; heartbeat; RSS", DescriptorFlood},
      {"input-flood", "clients with 1 MiB - 100 bytes, no LF; RSS", InputFlood},
      {"thread-limit", "NPROC limit reached; half end; probe", ThreadLimit},
      {"trickling-clients", "one byte a second each; probe; CPU", TricklingClients},
      {"signals-after-burst", "SIGTERM / SIGHUP right after 30 connects", SignalsAfterBursts},
      {"memory-group", "64 MiB group: 5000 idle, then 5000 x 100 KiB", MemoryGroupFlood},
      {"runtime-limit", "NOFILE lowered to held + 40, 300 clients", RuntimeDescriptorLimit},
      {"address-space-32", "32-bit build, 18000 clients at once", AddressSpace32},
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
