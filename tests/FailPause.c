/* Preloaded into the daemon by the pause tests: every wait on no descriptor
 * (ppoll, the main loop's pause) fails at once with ENOMEM, as a wait the
 * kernel or a system-call filter refuses would; with PELLARK_FAIL_SIGWAIT
 * set, sigtimedwait fails at once too (EINVAL).  The waits on descriptors
 * are left alone. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

typedef int (*PpollCall)(struct pollfd*, nfds_t, const void*, const sigset_t*);

static int Ppoll(const char* name, struct pollfd* fds, nfds_t count, const void* timeout,
                 const sigset_t* mask) {
  if (count == 0) {
    errno = ENOMEM;
    return -1;
  }
  PpollCall next = (PpollCall)dlsym(RTLD_NEXT, name);
  return next(fds, count, timeout, mask);
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
  return Ppoll("ppoll", fds, count, timeout, mask);
}
/* A 32-bit build with a 64-bit time_t calls this one. */
int __ppoll64(struct pollfd* fds, nfds_t count, const void* timeout, const sigset_t* mask) {
  return Ppoll("__ppoll64", fds, count, timeout, mask);
}

typedef int (*SigtimedwaitCall)(const sigset_t*, siginfo_t*, const void*);

static int Sigtimedwait(const char* name, const sigset_t* set, siginfo_t* info,
                        const void* timeout) {
  if (getenv("PELLARK_FAIL_SIGWAIT") != NULL) {
    errno = EINVAL;
    return -1;
  }
  SigtimedwaitCall next = (SigtimedwaitCall)dlsym(RTLD_NEXT, name);
  return next(set, info, timeout);
}

int sigtimedwait(const sigset_t* set, siginfo_t* info, const struct timespec* timeout) {
  return Sigtimedwait("sigtimedwait", set, info, timeout);
}
int __sigtimedwait64(const sigset_t* set, siginfo_t* info, const void* timeout) {
  return Sigtimedwait("__sigtimedwait64", set, info, timeout);
}
