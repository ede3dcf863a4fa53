/*
 * Forks, prepares the child between fork and exec, and then follows the process that serves. What
 * the child needs, from environment and arguments to the text of its failure message, is built
 * before the fork, so that afterwards it makes little but system calls. When the program detaches,
 * the constructor reaps the launched process and searches /proc for the new child that was
 * re-parented here; otherwise the launched process itself is followed. The methods that signal,
 * poll and wait share pid_ and reaped_, and once the process is reaped its number is no longer
 * signalled.
 */
#include "tests/DaemonHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pellark::test {

namespace {

// Raw status 256 (exit code 1) gives exited and code 1; raw status 9 (SIGKILL) leaves exited false
// and code -1, so Succeeded() is false for it.
ExitStatus Decode(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// The parent PID of `pid` from /proc, or -1.
pid_t ParentOf(pid_t pid) {
  // Read so that a process ending meanwhile (ESRCH) only gives no answer.
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may hold spaces or ')' itself, so only the last ')'
  // ends it. From "42 (a) b) S 7 ..." the text after it is "S 7 ...", which gives parent 7.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  char state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// A child of `parent` other than those in `except`, or -1.
pid_t FindChild(pid_t parent, const std::vector<pid_t>& except) {
  DIR* proc = ::opendir("/proc");
  pid_t found = -1;
  while (dirent* entry = ::readdir(proc)) {
    // /proc also holds names such as "self"; only the numeric ones are processes.
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    const pid_t pid = std::atoi(entry->d_name);
    if (std::find(except.begin(), except.end(), pid) == except.end() && ParentOf(pid) == parent) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

DaemonProcess::DaemonProcess(const TempDir& dir, LaunchOptions options)
    : stdoutPath_(dir.File("stdout.txt")),
      stderrPath_(dir.File("stderr.txt")),
      logPath_(dir.File("pellarkdaemon.log")) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<std::string> env;
  std::string asanOptions;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
      // 13 is the length of "ASAN_OPTIONS=". The value is held back from env so that the harness's
      // own option can be joined to it and one entry added below.
      asanOptions = *e + 13;
    } else {
      env.emplace_back(*e);
    }
  }
  std::string preload = options.failFork ? PELLARK_FAILFORK : "";
  if (!options.preload.empty()) preload += (preload.empty() ? "" : ":") + options.preload;
  if (!preload.empty()) {
    env.push_back("LD_PRELOAD=" + preload);
    // A sanitizer runtime must otherwise come first in the library list.
    asanOptions += (asanOptions.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  }
  if (!asanOptions.empty()) env.push_back("ASAN_OPTIONS=" + asanOptions);
  for (const std::string& extra : options.env) env.push_back(extra);
  // The child writes its own PID into the room kept here (no allocation
  // after fork).
  const std::string listenPidPrefix = "LISTEN_PID=";
  std::vector<int> handed;
  if (options.handedFd >= 0) {
    handed.push_back(options.handedFd);
    handed.insert(handed.end(), options.moreHanded.begin(), options.moreHanded.end());
    // Two descriptors with handedCopies 3 give 2 + 3 - 1 = 4: descriptors 3 and 4, then copies of
    // 3 as 5 and 6.
    env.push_back("LISTEN_FDS=" + std::to_string(handed.size() + options.handedCopies - 1));
    if (!options.handedNames.empty()) env.push_back("LISTEN_FDNAMES=" + options.handedNames);
    // This must stay the last entry added to env, because listenPid is found through envp.back().
    // The 24 zero bytes hold any PID with its terminator.
    env.push_back(listenPidPrefix + std::string(24, '\0'));
  }
  // These pointers lead into env's strings, so env must not change from here on.
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  char* listenPid = options.handedFd >= 0 ? envp.back() + listenPidPrefix.size() : nullptr;
  const std::string groupProcs =
      options.memoryGroup.empty() ? "" : options.memoryGroup + "/cgroup.procs";
  envp.push_back(nullptr);

  const std::string workDir = options.workDir.empty() ? dir.Path().string() : options.workDir;
  logPath_ = options.logName.empty() ? workDir + "/pellarkdaemon.log" : options.logName;
  // A wrapper's words come before the program, so argv[0] is then the wrapper, and execvpe looks
  // it up in PATH.
  std::vector<std::string> args = options.wrapper;
  std::string program = options.program.empty() ? std::string(PELLARK_DAEMON) : options.program;
  if (options.uid != 0) {
    programCopy_ = std::make_unique<TempDir>();
    const std::string copy = programCopy_->File("pellarkd");
    // If the copy could not be made, setting its permissions fails too, error stays set and the
    // original path is used.
    std::error_code error;
    std::filesystem::copy_file(program, copy, error);
    std::filesystem::permissions(programCopy_->Path(), std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace, error);
    std::filesystem::permissions(copy, std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace, error);
    if (!error) program = copy;
  }
  args.push_back(program);
  // What the child says when it cannot start the program (before exec, so
  // nothing is allocated after fork).
  const std::string execFailed =
      "harness: cannot execute " + args.front() +
      (options.uid != 0 ? " as user " + std::to_string(options.uid) +
                              " (can that user reach it and the test's directory?)"
                        : std::string()) +
      "\n";
  for (const std::string& arg : options.args) args.push_back(arg);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Children the test had before (helpers of its own) are not the daemon.
  std::vector<pid_t> notTheDaemon;
  // Each pass finds one child not yet listed, until FindChild gives -1. The search after the fork
  // can then take any unlisted child for the daemon.
  for (pid_t child; (child = FindChild(::getpid(), notTheDaemon)) > 0;) {
    notTheDaemon.push_back(child);
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = options.stdoutFd >= 0
                        ? options.stdoutFd
                        : ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = options.stderrFd >= 0
                        ? options.stderrFd
                        : ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(workDir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Only the copies: the daemon gets no stray descriptor of the harness.
    for (const int fd : {in, out, err}) {
      // A descriptor opened as 0, 1 or 2 is already in its final place and must stay open.
      // handedFd and inheritFd are still needed below.
      if (fd > 2 && fd != options.handedFd && fd != options.inheritFd) ::close(fd);
    }
    if (!handed.empty()) {
      // Each first to a descriptor of its own above them all, then to 3, 4,
      // ... (dup2 clears close-on-exec there), whatever their numbers were.
      for (int& fd : handed) {
        // With handed {4, 3}, a direct dup2(4, 3) would overwrite the second descriptor before it
        // was moved. Going through 256 and 257 keeps both.
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 256);
        if (fd < 0) ::_exit(126);
      }
      for (std::size_t i = 0; i < handed.size(); ++i) {
        const int to = 3 + static_cast<int>(i);
        if (::dup2(handed[i], to) != to) ::_exit(126);
        ::close(handed[i]);
      }
      const int first = 3 + static_cast<int>(handed.size());
      for (int copy = first; copy < first + options.handedCopies - 1; ++copy) {
        if (::dup2(3, copy) != copy) ::_exit(126);
      }
      // The PID is known only after the fork, and exec keeps it, so the value is right for the
      // program that starts.
      std::snprintf(listenPid, 24, "%d", static_cast<int>(::getpid()));
    }
    // dup2 onto another number clears close-on-exec, so the copy survives exec even if inheritFd
    // would not.
    if (options.inheritFd >= 0 &&
        ::dup2(options.inheritFd, options.inheritAs) != options.inheritAs) {
      ::_exit(126);
    }
    // This comes after the dup2 calls, which would otherwise fill 0, 1 or 2 again.
    if (options.closedFd >= 0) ::close(options.closedFd);
    if (!groupProcs.empty()) {
      const int procs = ::open(groupProcs.c_str(), O_WRONLY | O_CLOEXEC);
      // Writing "0" to cgroup.procs moves the writing process itself. It happens before the user
      // changes, while the test's rights still apply.
      if (procs < 0 || ::write(procs, "0", 1) != 1) ::_exit(125);
      ::close(procs);
    }
    // The daemon's signal mask and actions start from the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A low limit must come after the descriptors are placed: F_DUPFD from 256 fails when the
    // limit is 256 or less.
    if (options.maxDescriptors != 0) {
      const rlimit limit{options.maxDescriptors, options.maxDescriptors};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    if (options.maxProcesses != 0) {
      const rlimit limit{options.maxProcesses, options.maxProcesses};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(126);
    }
    // The group goes first, since after setuid to an ordinary user the process may no longer
    // change it.
    if (options.uid != 0 && (::setgid(options.uid) != 0 || ::setuid(options.uid) != 0)) {
      ::_exit(126);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    // Reached only if execvpe failed, as it does not return on success. The message goes to the
    // child's standard error.
    [[maybe_unused]] const ssize_t said = ::write(2, execFailed.data(), execFailed.size());
    ::_exit(127);
  }
  // Nothing is waited for here, so parentStatus_ keeps its defaults (not exited, code -1); the end
  // is learned through WaitExit.
  if (options.failFork || options.foreground) {
    pid_ = pid;
    return;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  parentTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  parentStatus_ = Decode(status);
  // A start-up that failed was reaped by the parent itself.
  if (!parentStatus_.Succeeded()) return;
  // The detached child is ours now; it may even have ended already.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // A child that has already ended remains in /proc as a zombie until it is waited for, so it is
  // found too. If none appears within 5 s, pid_ is -1.
  while (std::chrono::steady_clock::now() < deadline) {
    notTheDaemon.push_back(pid);
    pid_ = FindChild(::getpid(), notTheDaemon);
    notTheDaemon.pop_back();
    if (pid_ > 0) return;
    std::this_thread::sleep_for(1ms);
  }
}

// SIGKILL can be neither blocked nor ignored and also ends a stopped process, so the wait needs no
// limit. A reaped PID is left alone because the system may have given it to another process.
DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void DaemonProcess::Signal(int signal) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

std::optional<ExitStatus> DaemonProcess::Terminate(std::chrono::milliseconds limit) {
  Signal(SIGTERM);
  return WaitExit(limit);
}

// The status can be collected only once. After an earlier success, or after Running() has returned
// false, waitpid finds no such child and the call runs to its limit and gives nullopt. The first
// poll comes before the deadline test, so even a limit of 0 looks once.
std::optional<ExitStatus> DaemonProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return Decode(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

// Reaps a process that has ended and drops its status, so use WaitExit alone where the exit code
// matters. A stopped process counts as running, since WUNTRACED is not asked for.
bool DaemonProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

// On time-out the last failed Fd is returned, so callers must check that Get() is not negative.
Fd DaemonProcess::ConnectWhenListening(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Fd fd = Connect(9300);
    if (fd.Get() >= 0 || std::chrono::steady_clock::now() > deadline) return fd;
    std::this_thread::sleep_for(5ms);
  }
}

// A last line without its line break counts as well: "a\nb" gives two lines. WaitForLogLines can
// therefore succeed while the last line is still being written.
std::vector<std::string> DaemonProcess::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(logPath_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool DaemonProcess::WaitForLogLines(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (LogLines().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

pid_t ChildOf(pid_t parent) {
  return FindChild(parent, {});
}

bool HostRoot() {
  if (::geteuid() != 0) return false;
  std::istringstream map(ReadFile("/proc/self/uid_map"));
  std::string inside, outside, count;
  map >> inside >> outside >> count;
  // The machine's own user namespace maps all IDs onto themselves, "0 0 4294967295". One made by
  // an ordinary user shows something like "0 1000 1", although geteuid() is 0 there as well.
  return inside == "0" && outside == "0" && count == "4294967295";
}

// Only the eight characters after the first " at " are touched: " at 0040A1B2." becomes " at
// ########.". A character that is not a digit or A to F stays, so a malformed place still fails a
// comparison, and a text too short for eight is returned unchanged.
std::string MaskPlace(const std::string& report) {
  std::string masked = report;
  const std::string marker = " at ";
  const auto at = masked.find(marker);
  if (at == std::string::npos || at + marker.size() + 8 > masked.size()) return masked;
  for (std::size_t i = at + marker.size(); i < at + marker.size() + 8; ++i) {
    const char c = masked[i];
    if (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) masked[i] = '#';
  }
  return masked;
}

}  // namespace pellark::test
