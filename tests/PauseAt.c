/* Preloaded into the daemon by the claim and signal tests: the first call of
 * one kind (PELLARK_PAUSE_AT: "lock", a flock or fcntl lock; "truncate", an
 * open with O_TRUNC or an ftruncate; "check", the return of an lstat or
 * fstat; "append", an open with O_APPEND; "bind", the bind of a Unix socket;
 * each on a file whose name ends in PELLARK_PAUSE_SUFFIX, after
 * PELLARK_PAUSE_SKIP such calls (default 0); or
 * "pause", the entry of the main loop's pause, a sleep or a wait of a second
 * or more on no descriptor; "ping", a watchdog ping sent, WATCHDOG=1) waits
 * there, once, for the test: it makes the file PELLARK_PAUSE_DIR/paused (a
 * place the confined daemon may write: in its log's directory), then waits
 * (at most 10 s) until
 * PELLARK_PAUSE_DIR/go exists, or PELLARK_PAUSE_HOLD_MS milliseconds when
 * that is set.  So a test can act between two steps, in a window the daemon
 * would otherwise pass in microseconds. */
/* The wrappers take the plain names of the C library's calls, whatever
 * offsets and times the build asks for. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* Shared by all the wrappers and never cleared, so one process waits at most once and every later
   call goes straight through. A child forked after the pause inherits the 1 and does not wait. One
   forked before it has its own copy, still 0. */
static int paused;

/* Compares only the tail: with the suffix ".pid", "/run/a.pid" matches, while "pid" is too short.
   A null path or an unset suffix matches nothing; a set but empty suffix matches every path. The
   open and lstat wrappers pass the path just as their caller gave it, so a relative name will do. */
static int NameMatches(const char* path) {
  const char* suffix = getenv("PELLARK_PAUSE_SUFFIX");
  if (path == NULL || suffix == NULL) return 0;
  const size_t length = strlen(path), want = strlen(suffix);
  /* The length must be tested first: for a path shorter than the suffix the subtraction would
     point before the string. */
  return length >= want && strcmp(path + length - want, suffix) == 0;
}

/* Calls on a descriptor carry no name, so the name is read back from the /proc link. That is the
   file's present name: a renamed file shows its new one, and an unlinked one gets " (deleted)"
   appended, which normally ends the match. */
static int FileMatches(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  /* readlink writes no terminator, so one byte is kept back for it. For a descriptor that is not
     open it fails, nothing matches, and the wrapper still makes the real call. */
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return NameMatches(target);
}

static void Pause(const char* kind) {
  const char* at = getenv("PELLARK_PAUSE_AT");
  const char* dir = getenv("PELLARK_PAUSE_DIR");
  if (paused || at == NULL || dir == NULL || strcmp(at, kind) != 0) return;
  static int seen;
  const char* skip = getenv("PELLARK_PAUSE_SKIP");
  if (skip != NULL && seen++ < atoi(skip)) return;
  paused = 1;
  char mark[4096], go[4096];
  snprintf(mark, sizeof mark, "%s/paused", dir);
  snprintf(go, sizeof go, "%s/go", dir);
  /* The system call itself: the open functions are this library's. */
  const int made = (int)syscall(SYS_openat, AT_FDCWD, mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (made >= 0) close(made);
  const struct timespec step = {0, 1000000};
  /* PELLARK_PAUSE_HOLD_MS: hold so long instead of waiting for go. */
  const char* hold = getenv("PELLARK_PAUSE_HOLD_MS");
  if (hold != NULL) {
    for (int i = atoi(hold); i > 0; --i) nanosleep(&step, NULL);
    return;
  }
  for (int i = 0; i < 10000 && access(go, F_OK) != 0; ++i) nanosleep(&step, NULL);
}

/* Queries such as F_GETLK do not count. Releasing a lock does, since F_UNLCK goes through the same
   commands. */
static int IsLock(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
}

int flock(int fd, int operation) {
  static int (*next)(int, int);
  if (next == NULL) next = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  if (FileMatches(fd)) Pause("lock");
  return next(fd, operation);
}

#define WRAP_FCNTL(name)                                                      \
  int name(int fd, int cmd, ...) {                                            \
    static int (*next)(int, int, ...);                                        \
    if (next == NULL) next = (int (*)(int, int, ...))dlsym(RTLD_NEXT, #name); \
    va_list args;                                                             \
    va_start(args, cmd);                                                      \
    void* arg = va_arg(args, void*);                                          \
    va_end(args);                                                             \
    if (IsLock(cmd) && FileMatches(fd)) Pause("lock");                        \
    return next(fd, cmd, arg);                                                \
  }
WRAP_FCNTL(fcntl)
WRAP_FCNTL(fcntl64)
/* A 32-bit build with a 64-bit time_t calls these. */
WRAP_FCNTL(__fcntl_time64)

#define WRAP_FTRUNCATE(name, type)                                        \
  int name(int fd, type length) {                                         \
    static int (*next)(int, type);                                        \
    if (next == NULL) next = (int (*)(int, type))dlsym(RTLD_NEXT, #name); \
    if (FileMatches(fd)) Pause("truncate");                               \
    return next(fd, length);                                              \
  }
WRAP_FTRUNCATE(ftruncate, off_t)
WRAP_FTRUNCATE(ftruncate64, off64_t)

#define WRAP_OPEN(name)                                                               \
  int name(const char* path, int flags, ...) {                                        \
    static int (*next)(const char*, int, ...);                                        \
    if (next == NULL) next = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    mode_t mode = 0;                                                                  \
    if (flags & (O_CREAT | O_TMPFILE)) {                                              \
      va_list args;                                                                   \
      va_start(args, flags);                                                          \
      mode = (mode_t)va_arg(args, int);                                               \
      va_end(args);                                                                   \
    }                                                                                 \
    if ((flags & O_TRUNC) && NameMatches(path)) Pause("truncate");                    \
    if ((flags & O_APPEND) && NameMatches(path)) Pause("append");                     \
    return next(path, flags, mode);                                                   \
  }
WRAP_OPEN(open)
WRAP_OPEN(open64)

#define WRAP_OPENAT(name)                                                                  \
  int name(int dir, const char* path, int flags, ...) {                                    \
    static int (*next)(int, const char*, int, ...);                                        \
    if (next == NULL) next = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    mode_t mode = 0;                                                                       \
    if (flags & (O_CREAT | O_TMPFILE)) {                                                   \
      va_list args;                                                                        \
      va_start(args, flags);                                                               \
      mode = (mode_t)va_arg(args, int);                                                    \
      va_end(args);                                                                        \
    }                                                                                      \
    if ((flags & O_TRUNC) && NameMatches(path)) Pause("truncate");                         \
    if ((flags & O_APPEND) && NameMatches(path)) Pause("append");                          \
    return next(dir, path, flags, mode);                                                   \
  }
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)

#define WRAP_LSTAT(name, type)                                                     \
  int name(const char* path, type* info) {                                         \
    static int (*next)(const char*, type*);                                        \
    if (next == NULL) next = (int (*)(const char*, type*))dlsym(RTLD_NEXT, #name); \
    const int result = next(path, info);                                           \
    if (NameMatches(path)) Pause("check");                                         \
    return result;                                                                 \
  }
WRAP_LSTAT(lstat, struct stat)
WRAP_LSTAT(lstat64, struct stat64)

#define WRAP_FSTAT(name, type)                                             \
  int name(int fd, type* info) {                                           \
    static int (*next)(int, type*);                                        \
    if (next == NULL) next = (int (*)(int, type*))dlsym(RTLD_NEXT, #name); \
    const int result = next(fd, info);                                     \
    if (FileMatches(fd)) Pause("check");                                   \
    return result;                                                         \
  }
WRAP_FSTAT(fstat, struct stat)
WRAP_FSTAT(fstat64, struct stat64)
WRAP_FSTAT(__fstat64_time64, struct stat64)

int bind(int fd, const struct sockaddr* address, socklen_t length) {
  static int (*next)(int, const struct sockaddr*, socklen_t);
  if (next == NULL)
    next = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
  if (address != NULL && address->sa_family == AF_UNIX &&
      NameMatches(((const struct sockaddr_un*)address)->sun_path)) {
    Pause("bind");
  }
  return next(fd, address, length);
}

unsigned int sleep(unsigned int seconds) {
  static unsigned int (*next)(unsigned int);
  if (next == NULL) next = (unsigned int (*)(unsigned int))dlsym(RTLD_NEXT, "sleep");
  if (seconds >= 1) Pause("pause");
  return next(seconds);
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
  static int (*next)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
  if (next == NULL) {
    next = (int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*))dlsym(
        RTLD_NEXT, "ppoll");
  }
  if (count == 0 && timeout != NULL && timeout->tv_sec >= 1) Pause("pause");
  return next(fds, count, timeout, mask);
}

/* A 32-bit build with a 64-bit time_t calls this one. */
struct Timespec64 {
  long long tv_sec;
  long long tv_nsec;
};
int __ppoll64(struct pollfd* fds, nfds_t count, const struct Timespec64* timeout,
              const sigset_t* mask) {
  static int (*next)(struct pollfd*, nfds_t, const struct Timespec64*, const sigset_t*);
  if (next == NULL) {
    next = (int (*)(struct pollfd*, nfds_t, const struct Timespec64*, const sigset_t*))dlsym(
        RTLD_NEXT, "__ppoll64");
  }
  if (count == 0 && timeout != NULL && timeout->tv_sec >= 1) Pause("pause");
  return next(fds, count, timeout, mask);
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to,
               socklen_t length) {
  static ssize_t (*next)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
  if (next == NULL) {
    next = (ssize_t(*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t))dlsym(
        RTLD_NEXT, "sendto");
  }
  if (size >= 10 && memcmp(data, "WATCHDOG=1", 10) == 0) Pause("ping");
  return next(fd, data, size, flags, to, length);
}

/* The notification socket, kept connected from the start, is sent to with
 * send. */
ssize_t send(int fd, const void* data, size_t size, int flags) {
  static ssize_t (*next)(int, const void*, size_t, int);
  if (next == NULL) next = (ssize_t(*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
  if (size >= 10 && memcmp(data, "WATCHDOG=1", 10) == 0) Pause("ping");
  return next(fd, data, size, flags);
}
