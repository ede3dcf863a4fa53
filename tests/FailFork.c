/* Preloaded into the daemon by the whole-program tests: fork always fails
 * with EAGAIN, which is the only way to reach the daemon's foreground mode. */
#include <errno.h>
#include <unistd.h>

pid_t fork(void) {
  errno = EAGAIN;
  return -1;
}
