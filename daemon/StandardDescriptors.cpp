#include "daemon/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/OwnedDescriptor.h"

namespace pellark {

// Descriptors 0, 1 and 2 that the starter left closed are opened on
// /dev/null, before anything else opens one: otherwise the next open takes
// the number, and the console's lines, a fatal report or a read of standard
// input would go to a socket or the log.  Open ones stay as they are.
void OpenClosedStandardDescriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, as those below it are open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) ::close(null);
  }
}

// Standard output goes to /dev/null with the console stream, so a caller
// that reads it (out=$(pellarkd)) sees its end.  Standard error stays: the
// fatal report goes there.
void RedirectStandardOutput() {
  const OwnedDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null) ::dup2(null.Get(), 1);  // dup2 clears close-on-exec on the copy
}

// Closes every descriptor above 2 but those in `keep`: what the starter
// left open (a pipe of `2>&1 | tail`, say) must not be held for the
// daemon's life.
void CloseInheritedDescriptors(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned first = 3;
  auto closeRange = [](unsigned from, unsigned to) {
    if (from > to) return;
    if (::close_range(from, to, 0) == 0) return;
    // A kernel without close_range: what /proc lists (bounded by the limit).
    const long most = std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 20);
    for (long fd = from; fd <= std::min<long>(to, most); ++fd) ::close(static_cast<int>(fd));
  };
  for (const int fd : keep) {
    if (fd < static_cast<int>(first)) continue;
    closeRange(first, static_cast<unsigned>(fd) - 1);
    first = static_cast<unsigned>(fd) + 1;
  }
  closeRange(first, ~0U);
}

}  // namespace pellark
