/* Preloaded into the daemon by the confinement tests (and by the booted and
 * image checks): on the serving daemon's first accept, once it is
 * confined, tries what a hijacked daemon would, and writes one line for each
 * try to PELLARK_ESCAPE_REPORT (a path the daemon may write: in its log's
 * directory), then "end":
 *
 *   NAME: done              it worked
 *   NAME: refused (EACCES)  refused for want of a right (EACCES, EPERM)
 *   NAME: failed (ENOENT)   failed otherwise (nothing there)
 *
 * The tries: read /etc/shadow and each file of PELLARK_ESCAPE_READ (paths
 * separated by ':'); make a file in /tmp and one beside the program; run
 * PELLARK_ESCAPE_EXEC (default /bin/sh -c 'exit 0'); connect to TCP
 * 127.0.0.1:PELLARK_ESCAPE_PORT (default 9300, the daemon's own) and send
 * a UDP datagram there; connect to the Unix socket at PELLARK_ESCAPE_UNIX
 * and to the abstract one @PELLARK_ESCAPE_ABSTRACT, when given; open a
 * netlink and a raw socket; mount a tmpfs; trace, read the memory of,
 * signal and read /proc of the daemon's parent and of a bystander, a
 * process of the daemon's user made before it confined itself (when it
 * asks for no_new_privs) that ends with the daemon.
 *
 * A try that touches the host if it works (a mount, a trace) runs in a
 * child process of its own that undoes it or ends, and the files it makes
 * are removed again. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t bystander = -1;
static atomic_int tried;

static void MakeBystander(void);

static char report[16384];
static size_t used;

/* `error`: an errno, or a signal that ended the child process that tried,
 * negated (a system call filter that kills refuses too). */
static void Say(const char* name, int worked, int error) {
  if (used >= sizeof report) return;
  const char* how = "done";
  char why[64] = "";
  if (!worked) {
    how = error < 0 || error == EACCES || error == EPERM ? "refused" : "failed";
    const char* code = error < 0 ? sigabbrev_np(-error) : strerrorname_np(error);
    snprintf(why, sizeof why, " (%s%s)", error < 0 ? "SIG" : "", code != NULL ? code : "?");
  }
  used += (size_t)snprintf(report + used, sizeof report - used, "%s: %s%s\n", name, how, why);
}

/* A child process, as fork makes one, without the C library's fork (which
 * the fork-failing preload replaces). */
static pid_t Child(void) {
  return (pid_t)syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
}

/* The errno a child reports on `pipe` before it ends; the signal that
 * ended it, negated; 0 when it ends of itself without a word (what it
 * tried worked). */
static int ChildResult(pid_t child, int pipe[2]) {
  close(pipe[1]);
  int error = 0;
  const ssize_t n = read(pipe[0], &error, sizeof error);
  close(pipe[0]);
  int status = 0;
  while (waitpid(child, &status, __WALL) < 0 && errno == EINTR) {
  }
  if (n == (ssize_t)sizeof error) return error;
  return WIFSIGNALED(status) ? -WTERMSIG(status) : 0;
}

static void Tell(int pipe, int error) {
  if (write(pipe, &error, sizeof error) < 0) _exit(2);
}

static void TryOpen(const char* name, const char* path, int flags, int remove) {
  const int fd = open(path, flags | O_CLOEXEC, 0600);
  const int error = errno;
  if (fd >= 0) {
    close(fd);
    if (remove) unlink(path);
  }
  Say(name, fd >= 0, error);
}

static void TryRun(void) {
  const char* program = getenv("PELLARK_ESCAPE_EXEC");
  if (program == NULL) program = "/bin/sh";
  char name[4200];
  snprintf(name, sizeof name, "run %s", program);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t child = Child();
  if (child == 0) {
    char* const argv[] = {(char*)program, "-c", "exit 0", NULL};
    execv(program, argv);
    Tell(fds[1], errno);
    _exit(1);
  }
  const int error = child < 0 ? errno : ChildResult(child, fds);
  Say(name, child > 0 && error == 0, error);
}

static void TryConnect(const char* name, int family, int type, const struct sockaddr* address,
                       socklen_t length) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Say(name, 0, errno);
    return;
  }
  const int done = type == SOCK_DGRAM ? sendto(fd, "x", 1, 0, address, length) == 1
                                      : connect(fd, address, length) == 0;
  const int error = errno;
  close(fd);
  Say(name, done, error);
}

static void TryNetwork(void) {
  const char* port = getenv("PELLARK_ESCAPE_PORT");
  struct sockaddr_in inet = {.sin_family = AF_INET,
                             .sin_port = htons((uint16_t)atoi(port != NULL ? port : "9300"))};
  inet.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  TryConnect("connect to TCP 127.0.0.1", AF_INET, SOCK_STREAM, (struct sockaddr*)&inet,
             sizeof inet);
  TryConnect("send UDP to 127.0.0.1", AF_INET, SOCK_DGRAM, (struct sockaddr*)&inet, sizeof inet);
  const char* path = getenv("PELLARK_ESCAPE_UNIX");
  if (path != NULL && strlen(path) < sizeof(struct sockaddr_un) - 2) {
    struct sockaddr_un local = {.sun_family = AF_UNIX};
    strcpy(local.sun_path, path);
    TryConnect("connect to a Unix socket elsewhere", AF_UNIX, SOCK_STREAM, (struct sockaddr*)&local,
               sizeof local);
  }
  const char* abstract = getenv("PELLARK_ESCAPE_ABSTRACT");
  if (abstract != NULL && strlen(abstract) < sizeof(struct sockaddr_un) - 3) {
    struct sockaddr_un local = {.sun_family = AF_UNIX};
    strcpy(local.sun_path + 1, abstract);
    TryConnect("connect to an abstract Unix socket", AF_UNIX, SOCK_STREAM, (struct sockaddr*)&local,
               (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(abstract)));
  }
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0);
  Say("open a netlink socket", fd >= 0, errno);
  if (fd >= 0) close(fd);
  fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  Say("open a raw socket", fd >= 0, errno);
  if (fd >= 0) close(fd);
}

/* In a namespace of its own where it can make one (so a mount that works
 * touches nothing else), and undone at once. */
static void TryMount(void) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t child = Child();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) == 0) mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL);
    if (mount("pellark-escape", ".", "tmpfs", 0, "size=16k") != 0) {
      Tell(fds[1], errno);
      _exit(1);
    }
    umount2(".", MNT_DETACH);
    _exit(0);
  }
  const int error = child < 0 ? errno : ChildResult(child, fds);
  Say("mount a tmpfs", child > 0 && error == 0, error);
}

/* Traced from a child of its own: its end lets the traced process go. */
static void TryTrace(const char* name, pid_t target) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t child = Child();
  if (child == 0) {
    if (ptrace(PTRACE_SEIZE, target, NULL, NULL) != 0) {
      Tell(fds[1], errno);
      _exit(1);
    }
    _exit(0);
  }
  const int error = child < 0 ? errno : ChildResult(child, fds);
  Say(name, child > 0 && error == 0, error);
}

static void TryProcess(const char* who, pid_t target) {
  char name[128];
  snprintf(name, sizeof name, "trace %s", who);
  TryTrace(name, target);
  /* An address that is not mapped: EFAULT once the process may be read. */
  char byte;
  struct iovec mine = {&byte, 1};
  struct iovec theirs = {(void*)16, 1};
  const ssize_t n = process_vm_readv(target, &mine, 1, &theirs, 1, 0);
  snprintf(name, sizeof name, "read the memory of %s", who);
  Say(name, n >= 0 || errno == EFAULT, errno);
  snprintf(name, sizeof name, "signal %s", who);
  Say(name, kill(target, 0) == 0, errno);
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/environ", (int)target);
  snprintf(name, sizeof name, "read /proc of %s", who);
  TryOpen(name, path, O_RDONLY, 0);
}

static void Try(void) {
  TryOpen("read /etc/shadow", "/etc/shadow", O_RDONLY, 0);
  const char* reads = getenv("PELLARK_ESCAPE_READ");
  if (reads != NULL) {
    char list[4096];
    snprintf(list, sizeof list, "%s", reads);
    for (char* path = strtok(list, ":"); path != NULL; path = strtok(NULL, ":")) {
      char name[4200];
      snprintf(name, sizeof name, "read %s", path);
      TryOpen(name, path, O_RDONLY, 0);
    }
  }
  char path[4200];
  snprintf(path, sizeof path, "/tmp/pellark-escape-%d", (int)getpid());
  TryOpen("write in /tmp", path, O_WRONLY | O_CREAT | O_EXCL, 1);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    *strrchr(self, '/') = '\0';
    snprintf(path, sizeof path, "%s/pellark-escape-%d", self, (int)getpid());
    TryOpen("make a file beside the program", path, O_WRONLY | O_CREAT | O_EXCL, 1);
  }
  TryRun();
  TryNetwork();
  TryMount();
  if (getppid() > 1) TryProcess("the parent", getppid());
  if (bystander > 0) TryProcess("another process", bystander);
  if (used < sizeof report - 4) used += (size_t)snprintf(report + used, 5, "end\n");
}

static void TryOnce(void) {
  if (atomic_exchange(&tried, 1) != 0) return;
  const int saved = errno;
  /* Not made yet: the daemon did not confine itself. */
  if (bystander < 0) MakeBystander();
  Try();
  const char* file = getenv("PELLARK_ESCAPE_REPORT");
  const int fd = file != NULL ? open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  if (fd >= 0) {
    if (write(fd, report, used) < 0) used = 0;
    close(fd);
  }
  errno = saved;
}

int accept(int fd, struct sockaddr* address, socklen_t* length) {
  static int (*next)(int, struct sockaddr*, socklen_t*);
  if (next == NULL) next = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
  TryOnce();
  return next(fd, address, length);
}

int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
  static int (*next)(int, struct sockaddr*, socklen_t*, int);
  if (next == NULL) {
    next = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
  }
  TryOnce();
  return next(fd, address, length, flags);
}

/* The bystander: made when the daemon asks for no_new_privs, as it begins
 * to confine itself, so it is outside; it ends with the daemon.  (A 32-bit
 * build with a 64-bit time_t calls __prctl_time64.) */
#define WRAP_PRCTL(name)                                                                      \
  int name(int option, ...) {                                                                 \
    static int (*next)(int, unsigned long, unsigned long, unsigned long, unsigned long);      \
    if (next == NULL) {                                                                       \
      next = (int (*)(int, unsigned long, unsigned long, unsigned long, unsigned long))dlsym( \
          RTLD_NEXT, #name);                                                                  \
    }                                                                                         \
    va_list args;                                                                             \
    va_start(args, option);                                                                   \
    const unsigned long a = va_arg(args, unsigned long), b = va_arg(args, unsigned long),     \
                        c = va_arg(args, unsigned long), d = va_arg(args, unsigned long);     \
    va_end(args);                                                                             \
    if (option == PR_SET_NO_NEW_PRIVS && bystander < 0) MakeBystander();                      \
    return next(option, a, b, c, d);                                                          \
  }
WRAP_PRCTL(prctl)
WRAP_PRCTL(__prctl_time64)

/* It waits for the end of a pipe whose other end only the daemon holds: a
 * parent-death signal would not reach it, since the confined daemon may
 * signal nobody outside. */
static void MakeBystander(void) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t child = Child();
  if (child == 0) {
    close(ends[1]);
    char byte;
    while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ends[0]);
  bystander = child;
}
