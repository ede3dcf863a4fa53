// The daemon's own lines in the service manager's journal: one once it
// serves (its version, the addresses served, the log, the limits fitted,
// what came from the manager) and one as it ends (why).  Written to
// standard error, only when that is the journal (JOURNAL_STREAM names its
// device and inode) and the daemon runs in the foreground: the console's
// lines, the log, and a detached daemon's streams never change.
//
// Main thread only, but ShutdownFrom: on the connection thread of the
// client whose "shutdown" stopped the server.
#pragma once

#include <string>
#include <string_view>

#include "base/Mutex.h"

namespace pellark {

class JournalLines {
 public:
  JournalLines() = default;
  JournalLines(const JournalLines&) = delete;
  JournalLines& operator=(const JournalLines&) = delete;

  // On when standard error is the journal and `foreground`.
  void Open(bool foreground);
  bool Enabled() const noexcept { return enabled_; }

  // Writes `line` and a line feed to standard error when enabled, without
  // waiting: a line the journal does not take at once is lost whole.  Never
  // fails.
  void Write(std::string_view line) const noexcept;

  // The peer of the client whose "shutdown" stopped the server.  Never
  // throws.
  void ShutdownFrom(const std::string& peer) noexcept EXCLUDES(shutdownPeerLock_);
  // That peer; "" when none was noted.
  std::string ShutdownPeer() const EXCLUDES(shutdownPeerLock_);

 private:
  bool enabled_ = false;
  mutable Mutex shutdownPeerLock_;
  std::string shutdownPeer_ GUARDED_BY(shutdownPeerLock_);
};

// Whether descriptor 2 is the stream JOURNAL_STREAM ("DEVICE:INODE") names.
bool StandardErrorIsJournal() noexcept;

}  // namespace pellark
