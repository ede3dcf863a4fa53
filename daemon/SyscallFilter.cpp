#include "daemon/SyscallFilter.h"

#if PELLARK_SECCOMP
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#endif

namespace pellark {

#if PELLARK_SECCOMP
namespace {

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

}  // namespace

bool LoadSyscallFilter() {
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
#else
bool LoadSyscallFilter() {
  return false;
}
#endif

}  // namespace pellark
