#include "daemon/Landlock.h"

#include <fcntl.h>
#include <linux/prctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellark {

namespace {

// The rights that apply to a file itself (the rest need a directory).
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDevice;

constexpr std::uint64_t kBindTcp = 1ULL << 0;  // ABI 4
constexpr std::uint64_t kConnectTcp = 1ULL << 1;
constexpr std::uint64_t kBindUdp = 1ULL << 2;  // later
constexpr std::uint64_t kConnectUdp = 1ULL << 3;

constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;

struct RulesetAttr {
  std::uint64_t handledFs;
  std::uint64_t handledNet;
  std::uint64_t scoped;
};
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed;
  std::int32_t parent;
};
struct NetPortAttr {
  std::uint64_t allowed;
  std::uint64_t port;
};

// The rights Landlock takes over (denied unless a rule grants them).
struct Handled {
  std::uint64_t fs = 0;
  std::uint64_t net = 0;
  std::uint64_t scoped = 0;
};

// What ABI `abi` handles.  Rights past ABI 6 are taken only at the
// kernel's own ABI (no cap below it), each as far as the kernel accepts it:
// `later` says which it does.
Handled HandledAt(int abi, const Handled& later) {
  Handled handled;
  if (abi >= 1) handled.fs = kAbi1Files;
  if (abi >= 2) handled.fs |= kRefer;
  if (abi >= 3) handled.fs |= kTruncate;
  if (abi >= 4) handled.net = kBindTcp | kConnectTcp;
  if (abi >= 5) handled.fs |= kIoctlDevice;
  if (abi >= 6) handled.scoped = kScopeAbstractUnix | kScopeSignal;
  if (abi >= 7) {
    handled.fs |= later.fs;
    handled.net |= later.net;
  }
  return handled;
}

int CreateRuleset(const RulesetAttr* attr, std::size_t size, unsigned flags) {
  return static_cast<int>(::syscall(SYS_landlock_create_ruleset, attr, size, flags));
}

// Which of the rights past ABI 6 this kernel knows: a ruleset that handles
// one it does not know is refused (EINVAL).
Handled LaterRights() {
  Handled later;
  const auto knows = [](const RulesetAttr& attr) {
    const OwnedDescriptor ruleset(CreateRuleset(&attr, sizeof attr, 0));
    return static_cast<bool>(ruleset);
  };
  if (knows({kResolveUnix, 0, 0})) later.fs |= kResolveUnix;
  if (knows({0, kBindUdp | kConnectUdp, 0})) later.net |= kBindUdp | kConnectUdp;
  return later;
}

std::string ErrorText(int error) {
  return error == ENOSYS       ? "kernel too old"
         : error == EOPNOTSUPP ? "disabled in this kernel"
                               : std::string("refused: ") + std::strerror(error);
}

}  // namespace

void LandlockGrants::Path(const std::string& name, std::uint64_t rights) {
  Add(OwnedDescriptor(::open(name.c_str(), O_PATH | O_CLOEXEC)), rights);
}

LandlockResult EnforceLandlock(int cap, const std::function<LandlockGrants()>& grantsFor) {
  const int kernel = CreateRuleset(nullptr, 0, kCreateRulesetVersion);
  if (kernel <= 0) return {"", ErrorText(errno)};
  const int abi = cap > 0 && cap < kernel ? cap : kernel;
  const Handled handled = HandledAt(abi, abi == kernel ? LaterRights() : Handled{});
  const RulesetAttr attr{handled.fs, handled.net, handled.scoped};
  const OwnedDescriptor ruleset(CreateRuleset(&attr, sizeof attr, 0));
  if (!ruleset) return {"", ErrorText(errno)};

  const LandlockGrants grants = grantsFor();
  for (const PathGrant& grant : grants.Paths()) {
    struct stat info {};
    if (::fstat(grant.where.Get(), &info) != 0) continue;
    std::uint64_t rights = grant.rights & handled.fs;
    if (!S_ISDIR(info.st_mode)) rights &= kFileRights;
    if (rights == 0) continue;
    const PathBeneathAttr beneath{rights, grant.where.Get()};
    // One that cannot be added (a pipe's file) grants nothing.
    ::syscall(SYS_landlock_add_rule, ruleset.Get(), kRulePathBeneath, &beneath, 0);
  }
  if ((handled.net & kBindTcp) != 0) {
    for (const std::uint16_t port : grants.Ports()) {
      const NetPortAttr bind{kBindTcp, port};
      ::syscall(SYS_landlock_add_rule, ruleset.Get(), kRuleNetPort, &bind, 0);
    }
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_landlock_restrict_self, ruleset.Get(), 0) != 0) {
    return {"", ErrorText(errno)};
  }
  std::string inForce = "Landlock ABI " + std::to_string(abi);
  if (abi < kernel) inForce += " (capped; the kernel has " + std::to_string(kernel) + ")";
  return {inForce, ""};
}

}  // namespace pellark
