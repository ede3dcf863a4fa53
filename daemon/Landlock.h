// Landlock: the kernel's sandbox of files, TCP ports and scopes, as
// linux/landlock.h has it (Debian 12's headers stop at ABI 2, so the values
// are written out here), put in force at the highest ABI the kernel has.
// What is granted, and why, is the caller's (daemon/Confinement.cpp).
// Main thread, once, before the threads it is to hold are made: every
// thread made later inherits it.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/OwnedDescriptor.h"

namespace pellark {

// File-system rights (LANDLOCK_ACCESS_FS_*), by the ABI that brought them.
constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kMakeSock = 1ULL << 9;
constexpr std::uint64_t kAbi1Files = (1ULL << 13) - 1;  // execute to make a symbolic link
constexpr std::uint64_t kRefer = 1ULL << 13;        // ABI 2: links and renames across directories
constexpr std::uint64_t kTruncate = 1ULL << 14;     // ABI 3
constexpr std::uint64_t kIoctlDevice = 1ULL << 15;  // ABI 5
constexpr std::uint64_t kResolveUnix = 1ULL << 16;  // later: connect to a Unix socket file

struct PathGrant {
  OwnedDescriptor where;  // O_PATH: a directory (and all below it) or a file
  std::uint64_t rights;
};

// What the confined process may still reach: rights on paths, and the TCP
// ports it may bind.
class LandlockGrants {
 public:
  // `rights` on what `name` stands for: a directory (and all below it) or
  // a file.  Nothing when it is not there.
  void Path(const std::string& name, std::uint64_t rights);
  void Add(OwnedDescriptor where, std::uint64_t rights) {
    if (where) paths_.push_back({std::move(where), rights});
  }
  void Port(std::uint16_t port) { ports_.insert(port); }

  const std::vector<PathGrant>& Paths() const noexcept { return paths_; }
  const std::set<std::uint16_t>& Ports() const noexcept { return ports_; }

 private:
  std::vector<PathGrant> paths_;
  std::set<std::uint16_t> ports_;
};

// What Landlock put in force, for the journal ("Landlock ABI 6"), or why
// nothing (empty `inForce`).
struct LandlockResult {
  std::string inForce;
  std::string none;
};

// Restricts the calling process to what `grantsFor` grants (asked only
// once the kernel has Landlock), at ABI `cap` at most when it is positive,
// else at the kernel's own with the rights past ABI 6 it knows.  Connecting
// over TCP, abstract Unix sockets and signals out of the process are
// refused where the ABI has them.
LandlockResult EnforceLandlock(int cap, const std::function<LandlockGrants()>& grantsFor);

}  // namespace pellark
