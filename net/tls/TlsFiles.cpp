/*
 * Opens, reads and stamps TLS files by path. ReadTlsFile and StampOf both go through OpenTlsFile
 * and take the stamp from the open descriptor, so it describes the very file opened even if the
 * path is replaced meanwhile. A later stamp can then be compared with the one kept from the read.
 */
#include "net/tls/TlsFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/TrustedPath.h"
#include "net/TlsModule.h"

namespace pellark {

namespace {

constexpr std::size_t kMostFileBytes = std::size_t{1} << 20;

TlsFileStamp StampFrom(const struct stat& status) noexcept {
  return TlsFileStamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

}  // namespace

bool TlsFileStamp::operator==(const TlsFileStamp& other) const noexcept {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

OwnedDescriptor OpenTlsFile(const std::string& path) {
  return OwnedDescriptor(OpenTrusted(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
}

std::string ReadTlsFile(const std::string& path, const char* what, TlsFileStamp* stamp) {
  auto fail = [&](const std::string& why) {
    return ETlsError(std::string("The TLS ") + what + " file " + path + " cannot be read: " + why +
                     ".");
  };
  const OwnedDescriptor file = OpenTlsFile(path);
  if (!file) throw fail(std::strerror(errno));
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) throw fail(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw fail("not a regular file");
  // Taken before the first read, so a write that lands during the reading shows up as a difference
  // in a later stamp.
  if (stamp != nullptr) *stamp = StampFrom(status);
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(file.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(std::strerror(errno));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory stays bounded even if the file grows while it is read.
    // Exactly 1048576 bytes pass; one more fails.
    if (text.size() > kMostFileBytes) throw fail("larger than 1 MiB");
  }
  return text;
}

TlsFileStamp StampOf(const std::string& path) noexcept {
  const OwnedDescriptor file = OpenTlsFile(path);
  struct stat status {};
  // The default stamp's size of -1 matches no opened file, so a file that vanishes compares as
  // changed.
  if (!file || ::fstat(file.Get(), &status) != 0) return TlsFileStamp{};
  return StampFrom(status);
}

}  // namespace pellark
