// Helpers shared by the unit tests: a private temporary directory and a way
// to run a check as an unprivileged user (CI runs as root, which would
// bypass every file permission).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace pellark::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellark-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The file's bytes; as many as could be read when a read fails (a /proc
// file of a process that is just ending fails with ESRCH), empty when it
// cannot be opened.
inline std::string ReadFile(const std::string& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline off_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Waits, at most `limit`, until `done()` holds; returns whether it did.
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The number of descriptors process `pid` (this process by default) holds,
// or -1 when it cannot be read.
inline int OpenDescriptors(pid_t pid = 0) {
  const std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// The state letter of a /proc stat file ('S' sleeping, 'T' stopped ...), or
// '?' when the process or thread is gone.
inline char StatState(const std::string& statPath) {
  const std::string stat = ReadFile(statPath);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// Whether thread `tid` of this process sleeps (blocked in a system call).
inline bool ThreadSleeping(pid_t tid) {
  return StatState("/proc/self/task/" + std::to_string(tid) + "/stat") == 'S';
}

// Whether process `pid` is stopped (SIGSTOP).
inline bool ProcessStopped(pid_t pid) {
  return StatState("/proc/" + std::to_string(pid) + "/stat") == 'T';
}

// Whether `signal` is pending for process `pid` (sent, and blocked there).
inline bool SignalPending(pid_t pid, int signal) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  for (const char* field : {"ShdPnd:", "SigPnd:"}) {
    const auto at = status.find(field);
    if (at == std::string::npos) continue;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    if (mask & (1ULL << (signal - 1))) return true;
  }
  return false;
}

// Raises this process's soft descriptor limit to the hard one; returns it.
inline rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// The user "nobody" on Debian.
inline constexpr uid_t kUnprivileged = 65534;

// Runs `check` in a child process that has dropped root (when it had it) and
// returns the child's exit status: the check returns what it wants to report
// (an errno, say), at most 255.
inline int RunUnprivileged(const std::function<int()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 ||
          ::setuid(kUnprivileged) != 0) {
        ::_exit(254);
      }
    }
    ::_exit(check() & 0xFF);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

}  // namespace pellark::test
