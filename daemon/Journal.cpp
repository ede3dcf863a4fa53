/*
 * Matches the device and inode in the environment against an fstat of descriptor 2, keeps the
 * result as the flag that gates writing, and hands one peer string between threads under a mutex.
 */
#include "daemon/Journal.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "base/Console.h"
#include "base/Numbers.h"

namespace pellark {

bool StandardErrorIsJournal() noexcept {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  const std::string_view text = stream;
  const std::size_t colon = text.find(':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  // The colon test comes first because npos + 1 would wrap to 0. "8:1234" gives device 8, inode
  // 1234.
  if (colon == std::string_view::npos || !ParseUnsigned(text.substr(0, colon), ~0ULL, device) ||
      !ParseUnsigned(text.substr(colon + 1), ~0ULL, inode)) {
    return false;
  }
  struct stat info {};
  // The variable is inherited and can outlive a redirection of standard error, so the open
  // descriptor must match too.
  return ::fstat(2, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

void JournalLines::Open(bool foreground) {
  enabled_ = foreground && StandardErrorIsJournal();
}

void JournalLines::Write(std::string_view line) const noexcept {
  if (!enabled_) return;
  try {
    // Building the string can throw, which noexcept would turn into termination.
    std::string whole(line);
    whole += '\n';
    // A journal that does not take it now never holds the main loop: the
    // line is lost whole.
    WriteStandardError(whole, std::chrono::milliseconds::zero());
  } catch (...) {
    // Nowhere to report it to.
  }
}

void JournalLines::ShutdownFrom(const std::string& peer) noexcept {
  try {
    MutexLock lock(shutdownPeerLock_);
    shutdownPeer_ = peer;
  } catch (...) {
  }
}

std::string JournalLines::ShutdownPeer() const {
  MutexLock lock(shutdownPeerLock_);
  // The copy is made before the lock is released.
  return shutdownPeer_;
}

}  // namespace pellark
