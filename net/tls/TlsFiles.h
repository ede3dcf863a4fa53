// TlsFiles: every read of a TLS file (certificate, key, CAs) and of its
// stamp, through one function (OpenTlsFile), so whatever confines the
// daemon's reads while it serves has one door to allow.  The path is walked
// as the log's is (base/TrustedPath.h): a link of another user on the way
// is refused.  Free functions, any thread.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

#include "base/OwnedDescriptor.h"

namespace pellark {

// What says a file was replaced or changed: its identity, size and times.
struct TlsFileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  timespec changed{};
  bool operator==(const TlsFileStamp& other) const noexcept;
};

// The file at `path`, opened for reading (never waits, never a terminal);
// none with errno set.
OwnedDescriptor OpenTlsFile(const std::string& path);

// A small regular file read whole (at most 1 MiB); raises ETlsError naming
// it as "the TLS <what> file <path>" when it cannot.  `stamp`, when given,
// gets the stamp of what was read.
std::string ReadTlsFile(const std::string& path, const char* what, TlsFileStamp* stamp = nullptr);

// The stamp of the file at `path` now; a default stamp when it cannot be
// opened.
TlsFileStamp StampOf(const std::string& path) noexcept;

}  // namespace pellark
