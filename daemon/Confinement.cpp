#include "daemon/Confinement.h"

#include <fcntl.h>
#include <link.h>
#include <linux/prctl.h>
#include <locale.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/OwnedDescriptor.h"
#include "base/TrustedPath.h"
#include "daemon/HostLimits.h"
#include "daemon/Readiness.h"
#include "net/TlsModule.h"
#include "server/PellarkServer.h"

#if PELLARK_SECCOMP
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <memory>
#endif

namespace pellark {

namespace {

// ---- Landlock, as the kernel's linux/landlock.h has it (Debian 12's
// headers stop at ABI 2, so the values are written out here).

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

// ---- What the serving daemon may still do: each grant with its reason.

struct PathGrant {
  OwnedDescriptor where;  // O_PATH: a directory (and all below it) or a file
  std::uint64_t rights;
};

class Grants {
 public:
  // `rights` on what `name` stands for: a directory (and all below it) or
  // a file.  Nothing when it is not there.
  void Path(const std::string& name, std::uint64_t rights) {
    Add(OwnedDescriptor(::open(name.c_str(), O_PATH | O_CLOEXEC)), rights);
  }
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

// The directory holding the file open on `file`, as the kernel names it
// (none for a pipe, a socket or a file removed since).
OwnedDescriptor DirectoryOf(int file) {
  char name[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(file);
  const ssize_t length = ::readlink(link.c_str(), name, sizeof name - 1);
  if (length <= 0 || name[0] != '/') return OwnedDescriptor();
  std::string path(name, static_cast<std::size_t>(length));
  if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) {
    return OwnedDescriptor();
  }
  path.erase(std::max<std::size_t>(path.rfind('/'), 1));
  return OwnedDescriptor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// `rights` in the directory that holds `name` (walked as the daemon's own
// opens walk it, base/TrustedPath.h) and in the one that holds the file it
// stands for now, when a link in its last component leads elsewhere.  A
// name whose last component is a link gets nothing in the link's own
// directory: what is made there is made at the link's target.  A special
// file it stands for (a FIFO, a device) gets `fileRights` on itself.
void GrantWhereNamed(Grants& grants, const std::string& name, std::uint64_t rights,
                     std::uint64_t fileRights) {
  std::string last;
  OwnedDescriptor directory = OpenParentTrusted(name, last);
  if (!directory) return;
  struct stat info {};
  const bool link = ::fstatat(directory.Get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(info.st_mode);
  if (!link) grants.Add(std::move(directory), rights);
  OwnedDescriptor file(OpenTrusted(name, O_PATH));
  if (!file || ::fstat(file.Get(), &info) != 0) return;
  if (S_ISREG(info.st_mode)) {
    if (link) grants.Add(DirectoryOf(file.Get()), rights);
  } else if (!S_ISDIR(info.st_mode) && fileRights != 0) {
    grants.Add(std::move(file), fileRights);
  }
}

// The files the daemon reads to load a library after this: the loader's
// cache, the libraries' directories (those of every library loaded now:
// what is loaded later comes from the same system directories), and the
// TLS module's.
void GrantLibraries(Grants& grants, bool tlsModule) {
  std::set<std::string> directories;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* found) {
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.size() > 1 && name[0] == '/') {
          static_cast<std::set<std::string>*>(found)->insert(name.substr(0, name.rfind('/')));
        }
        return 0;
      },
      &directories);
  if (tlsModule) {
    const std::string module = TlsModulePath();
    directories.insert(module.substr(0, module.rfind('/')));
  }
  for (const std::string& directory : directories) grants.Path(directory, kReadFile);
  grants.Path("/etc/ld.so.cache", kReadFile);
}

Grants GrantsFor(const DaemonOptions& options, bool handedOver) {
  Grants grants;
  const TPellarkSettings& server = options.Server;

  // The log: created (and made again after SIGHUP, or after it was removed
  // or moved away), claimed, emptied, appended to, and read back when
  // another daemon may hold it (daemon/FileClaims.h).  A FIFO or a device
  // named as the log is written and read as it is.
  GrantWhereNamed(grants, options.LogName, kReadFile | kWriteFile | kMakeReg | kTruncate,
                  kReadFile | kWriteFile | kIoctlDevice);
  // The PID file was made before this; at the end it is removed.
  if (!options.PidFileName.empty()) GrantWhereNamed(grants, options.PidFileName, kRemoveFile, 0);
  // The Unix socket is bound after this (a stale socket there is probed and
  // replaced first) and its file removed at the end.
  if (!server.UnixPath.empty()) {
    GrantWhereNamed(grants, server.UnixPath, kMakeSock | kRemoveFile | kResolveUnix, 0);
  }

  // The TLS files, read at the start and again at SIGHUP: in the
  // directories that hold their names (a renewal writes a new file there,
  // or a link there to a new one) and the files they stand for now.  A
  // directory there is opened as a file would be, and refused for what it
  // is.
  for (const std::string* file :
       {&server.TlsFiles.Certificate, &server.TlsFiles.Key, &server.TlsFiles.ClientCa}) {
    if (file->empty()) continue;
    GrantWhereNamed(grants, *file, kReadFile | kReadDir, kReadFile);
    OwnedDescriptor target(OpenTrusted(*file, O_PATH));
    if (target) grants.Add(DirectoryOf(target.Get()), kReadFile | kReadDir);
  }

  // The libraries loaded on first use: the TLS module and its TLS library,
  // and the metrics endpoint's HTTP library; the TLS library's own system
  // configuration, read as it starts.
  // TLS is served on --tls or on a listener a service manager hands over,
  // with the certificate given either way.
  const bool tls = server.TlsPort != 0 || !server.TlsFiles.Certificate.empty();
  const bool metrics = options.MetricsPort != 0;
  if (tls || metrics) {
    GrantLibraries(grants, tls);
    // OpenSSL's (the TLS module's) in its directory, where the file may
    // include others, or where OPENSSL_CONF names it; GnuTLS's (the HTTP
    // library's).
    grants.Path("/usr/lib/ssl", kReadFile);
    grants.Path("/etc/ssl/openssl.cnf", kReadFile);
    if (const char* conf = std::getenv("OPENSSL_CONF"); conf != nullptr && conf[0] == '/') {
      grants.Path(conf, kReadFile);
    }
    grants.Path("/etc/gnutls/config", kReadFile);
  }

  // Its own /proc: the descriptors it holds (the cap, the metrics), its
  // status and statistics, and a standard stream opened anew by its
  // descriptor (the console's own opening, base/TextStream.h, reaches the
  // file itself, granted below).
  grants.Path("/proc/self", kReadFile | kReadDir);
  // The boot time, for the process's start time in the metrics.
  if (metrics) grants.Path("/proc/stat", kReadFile);
  // The C library's allocator reads it when it first gives back a thread's
  // heap.
  grants.Path("/proc/sys/vm/overcommit_memory", kReadFile);
  // The processors, which the C library counts when asked (the TLS
  // module's allocator sizes its caches by them).
  grants.Path("/sys/devices/system/cpu/possible", kReadFile);
  grants.Path("/sys/devices/system/cpu/online", kReadFile);
  // The memory group's limits and usage, which the daemon may read again.
  for (const std::string& file : GroupMemoryFiles()) grants.Path(file, kReadFile);

  // The time zone, which the C library reads at the first local time (the
  // first log line); a zone named by TZ, or the rules it defaults to.
  grants.Path("/etc/localtime", kReadFile);
  const char* zoneDirectory = std::getenv("TZDIR");
  grants.Path(
      zoneDirectory != nullptr && zoneDirectory[0] == '/' ? zoneDirectory : "/usr/share/zoneinfo",
      kReadFile);
  if (const char* zone = std::getenv("TZ"); zone != nullptr) {
    const char* path = zone[0] == ':' ? zone + 1 : zone;
    if (path[0] == '/') grants.Path(path, kReadFile);
  }
  // The messages of a locale other than C, which the C library reads when
  // it first words an error (a report's text), and the converters it may
  // load for them.
  const char* messages = ::setlocale(LC_MESSAGES, nullptr);
  if (messages != nullptr && std::strcmp(messages, "C") != 0 &&
      std::strcmp(messages, "POSIX") != 0) {
    grants.Path("/usr/share/locale", kReadFile);
    if (!tls && !metrics) GrantLibraries(grants, false);
  }

  // Standard output and error, which the console may open anew by their
  // descriptors: the file or the device itself (a pipe or a socket needs
  // nothing).
  for (const int standard : {1, 2}) {
    struct stat info {};
    if (::fstat(standard, &info) != 0 || S_ISSOCK(info.st_mode)) continue;
    const std::string self = "/proc/self/fd/" + std::to_string(standard);
    grants.Path(self, S_ISCHR(info.st_mode) ? kWriteFile | kIoctlDevice : kWriteFile);
  }

  // The ports the daemon binds after this; it connects nowhere.
  if (!handedOver) grants.Port(server.Port != 0 ? server.Port : TPellarkServer::kPort);
  if (server.TlsPort != 0) grants.Port(server.TlsPort);
  if (metrics) grants.Port(options.MetricsPort);
  return grants;
}

// ---- Landlock: the rules above, at the highest ABI the kernel has.

// What Landlock put in force, for the journal ("Landlock ABI 6"), or why
// nothing (empty `inForce`).
struct LandlockResult {
  std::string inForce;
  std::string none;
};

std::string ErrorText(int error) {
  return error == ENOSYS       ? "kernel too old"
         : error == EOPNOTSUPP ? "disabled in this kernel"
                               : std::string("refused: ") + std::strerror(error);
}

LandlockResult EnforceLandlock(const DaemonOptions& options, bool handedOver) {
  if (options.LandlockAbi == 0) return {"", "--landlock-abi 0"};
  const int kernel = CreateRuleset(nullptr, 0, kCreateRulesetVersion);
  if (kernel <= 0) return {"", ErrorText(errno)};
  const int abi =
      options.LandlockAbi > 0 && options.LandlockAbi < kernel ? options.LandlockAbi : kernel;
  const Handled handled = HandledAt(abi, abi == kernel ? LaterRights() : Handled{});
  const RulesetAttr attr{handled.fs, handled.net, handled.scoped};
  const OwnedDescriptor ruleset(CreateRuleset(&attr, sizeof attr, 0));
  if (!ruleset) return {"", ErrorText(errno)};

  const Grants grants = GrantsFor(options, handedOver);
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

// ---- seccomp: what a serving daemon never calls, refused with EPERM.

#if PELLARK_SECCOMP
// Sanitizer builds: LeakSanitizer stops the threads with ptrace to look for
// leaks as the process ends.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kTracesItself = true;
#elif defined(__has_feature)
constexpr bool kTracesItself = __has_feature(address_sanitizer);
#else
constexpr bool kTracesItself = false;
#endif

constexpr const char* kRefusedCalls[] = {
    // Running another program.
    "execve", "execveat",
    // Reaching into another process.
    "process_vm_readv", "process_vm_writev", "process_madvise", "kcmp", "pidfd_getfd",
    // Mounts, roots and namespaces.
    "mount", "umount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen",
    "fsconfig", "fsmount", "fspick", "mount_setattr", "unshare", "setns",
    // The kernel itself: modules, a new kernel, programs and probes in it,
    // the machine's state.
    "init_module", "finit_module", "delete_module", "create_module", "query_module",
    "get_kernel_syms", "kexec_load", "kexec_file_load", "bpf", "perf_event_open", "userfaultfd",
    "reboot", "swapon", "swapoff", "acct", "iopl", "ioperm", "syslog", "lookup_dcookie", "quotactl",
    "quotactl_fd", "nfsservctl", "_sysctl", "uselib", "vhangup",
    // Calls that pass the filter's checks by their nature: submitted
    // through a ring, or by file handle instead of name.
    "io_uring_setup", "io_uring_enter", "io_uring_register", "name_to_handle_at",
    "open_by_handle_at", "fanotify_init",
    // Keys, the clock, the host's names, the execution domain.
    "keyctl", "add_key", "request_key", "settimeofday", "clock_settime", "clock_adjtime",
    "adjtimex", "stime", "sethostname", "setdomainname", "personality", "modify_ldt", "vm86",
    "vm86old"};

using Filter = std::unique_ptr<void, void (*)(scmp_filter_ctx)>;

bool Refuse(const Filter& filter, const char* name, int error = EPERM) {
  const int call = ::seccomp_syscall_resolve_name(name);
  // A call this architecture does not have needs no rule.
  if (call == __NR_SCMP_ERROR) return true;
  return ::seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(error), call, 0) == 0 || call < 0;
}

template <typename... Comparisons>
bool RefuseWhen(const Filter& filter, int call, Comparisons... when) {
  return ::seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), call, sizeof...(when), when...) ==
         0;
}

bool LoadSeccompFilter() {
  const Filter filter(::seccomp_init(SCMP_ACT_ALLOW), ::seccomp_release);
  if (!filter) return false;
  // Another architecture's calls (the 32-bit entry of a 64-bit kernel)
  // would pass the checks below under other numbers.
  bool made = ::seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) == 0;
  for (const char* name : kRefusedCalls) made = Refuse(filter, name) && made;
  if (!kTracesItself) made = Refuse(filter, "ptrace") && made;
  // A new process in namespaces of its own: clone with any of their
  // flags.  clone3 passes its flags in memory, which a filter cannot read:
  // it is "not there", and the C library makes its threads with clone.
  for (const unsigned long flag : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                   CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET}) {
    made = RefuseWhen(filter, SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)) && made;
  }
  made = Refuse(filter, "clone3", ENOSYS) && made;
  // Sockets of the families the daemon serves (Unix, IPv4, IPv6) only,
  // and none raw: no netlink to reconfigure the host, no packet sockets.
  made = RefuseWhen(filter, SCMP_SYS(socket), SCMP_A0(SCMP_CMP_GT, AF_INET6, 0)) && made;
  for (const int family : {AF_UNSPEC, 3, 4, 5, 6, 7, 8, 9}) {
    made =
        RefuseWhen(filter, SCMP_SYS(socket),
                   SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffULL, static_cast<scmp_datum_t>(family))) &&
        made;
  }
  for (const int type : {SOCK_RAW, SOCK_PACKET}) {
    made = RefuseWhen(filter, SCMP_SYS(socket),
                      SCMP_A1(SCMP_CMP_MASKED_EQ, 0xf, static_cast<scmp_datum_t>(type))) &&
           made;
  }
  // Device files: the nodes of a disk or of memory made where the daemon
  // may write.
  for (const mode_t kind : {S_IFCHR, S_IFBLK}) {
    made = RefuseWhen(filter, SCMP_SYS(mknod), SCMP_A1(SCMP_CMP_MASKED_EQ, S_IFMT, kind)) &&
           RefuseWhen(filter, SCMP_SYS(mknodat), SCMP_A2(SCMP_CMP_MASKED_EQ, S_IFMT, kind)) && made;
  }
  // Typing into the terminal a foreground daemon was started from.
  for (const unsigned long request : {TIOCSTI, TIOCLINUX}) {
    made = RefuseWhen(
               filter, SCMP_SYS(ioctl),
               SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffULL, static_cast<scmp_datum_t>(request))) &&
           made;
  }
  return made && ::seccomp_load(filter.get()) == 0;
}
#endif

}  // namespace

std::string Confine(const DaemonOptions& options, bool handedOver) {
  // Kept connected as it was opened: once confined, the daemon may not
  // reach the manager's socket by its name (an abstract one at all).
  KeepNotificationSocket();
  if (!options.Confine) return "none: --no-confine";
  const LandlockResult landlock = EnforceLandlock(options, handedOver);
#if PELLARK_SECCOMP
  const bool seccomp = LoadSeccompFilter();
#else
  const bool seccomp = false;
#endif
  if (landlock.inForce.empty()) {
    return seccomp ? "seccomp (no Landlock: " + landlock.none + ")" : "none: " + landlock.none;
  }
  return seccomp ? landlock.inForce + ", seccomp" : landlock.inForce;
}

}  // namespace pellark
