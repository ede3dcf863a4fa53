#include "daemon/Confinement.h"

#include <fcntl.h>
#include <link.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "base/OwnedDescriptor.h"
#include "base/TrustedPath.h"
#include "daemon/HostLimits.h"
#include "daemon/Landlock.h"
#include "daemon/Readiness.h"
#include "daemon/SyscallFilter.h"
#include "net/TlsModule.h"
#include "server/PellarkServer.h"

namespace pellark {

namespace {

// ---- What the serving daemon may still do: each grant with its reason.

// The directory holding the file open on `file`, as the kernel names it
// (none for a pipe, a socket or a file removed since).
OwnedDescriptor DirectoryOf(int file) {
  char name[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(file);
  const ssize_t length = ::readlink(link.c_str(), name, sizeof name - 1);
  if (length <= 0 || name[0] != '/') return OwnedDescriptor();
  std::string path(name, static_cast<std::size_t>(length));
  if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) {
    return OwnedDescriptor();
  }
  path.erase(std::max<std::size_t>(path.rfind('/'), 1));
  return OwnedDescriptor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// `rights` in the directory that holds `name` (walked as the daemon's own
// opens walk it, base/TrustedPath.h) and in the one that holds the file it
// stands for now, when a link in its last component leads elsewhere.  A
// name whose last component is a link gets nothing in the link's own
// directory: what is made there is made at the link's target.  A special
// file it stands for (a FIFO, a device) gets `fileRights` on itself.
void GrantWhereNamed(LandlockGrants& grants, const std::string& name, std::uint64_t rights,
                     std::uint64_t fileRights) {
  std::string last;
  OwnedDescriptor directory = OpenParentTrusted(name, last);
  if (!directory) return;
  struct stat info {};
  const bool link = ::fstatat(directory.Get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(info.st_mode);
  if (!link) grants.Add(std::move(directory), rights);
  OwnedDescriptor file(OpenTrusted(name, O_PATH));
  if (!file || ::fstat(file.Get(), &info) != 0) return;
  if (S_ISREG(info.st_mode)) {
    if (link) grants.Add(DirectoryOf(file.Get()), rights);
  } else if (!S_ISDIR(info.st_mode) && fileRights != 0) {
    grants.Add(std::move(file), fileRights);
  }
}

// The files the daemon reads to load a library after this: the loader's
// cache, the libraries' directories (those of every library loaded now:
// what is loaded later comes from the same system directories), and the
// TLS module's.
void GrantLibraries(LandlockGrants& grants, bool tlsModule) {
  std::set<std::string> directories;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* found) {
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.size() > 1 && name[0] == '/') {
          static_cast<std::set<std::string>*>(found)->insert(name.substr(0, name.rfind('/')));
        }
        return 0;
      },
      &directories);
  if (tlsModule) {
    const std::string module = TlsModulePath();
    directories.insert(module.substr(0, module.rfind('/')));
  }
  for (const std::string& directory : directories) grants.Path(directory, kReadFile);
  grants.Path("/etc/ld.so.cache", kReadFile);
}

// The log: created (and made again after SIGHUP, or after it was removed
// or moved away), claimed, emptied, appended to, and read back when another
// daemon may hold it (daemon/FileClaims.h).  A FIFO or a device named as
// the log is written and read as it is.  The PID file was made before
// this; at the end it is removed.  The Unix socket is bound after this (a
// stale socket there is probed and replaced first) and its file removed at
// the end.
void GrantFilesWritten(LandlockGrants& grants, const DaemonOptions& options) {
  GrantWhereNamed(grants, options.LogName, kReadFile | kWriteFile | kMakeReg | kTruncate,
                  kReadFile | kWriteFile | kIoctlDevice);
  if (!options.PidFileName.empty()) GrantWhereNamed(grants, options.PidFileName, kRemoveFile, 0);
  if (!options.Server.UnixPath.empty()) {
    GrantWhereNamed(grants, options.Server.UnixPath, kMakeSock | kRemoveFile | kResolveUnix, 0);
  }
}

// The TLS files, read at the start and again at SIGHUP: in the directories
// that hold their names (a renewal writes a new file there, or a link there
// to a new one) and the files they stand for now.  A directory there is
// opened as a file would be, and refused for what it is.
void GrantTlsFiles(LandlockGrants& grants, const TIdTlsFiles& files) {
  for (const std::string* file : {&files.Certificate, &files.Key, &files.ClientCa}) {
    if (file->empty()) continue;
    GrantWhereNamed(grants, *file, kReadFile | kReadDir, kReadFile);
    OwnedDescriptor target(OpenTrusted(*file, O_PATH));
    if (target) grants.Add(DirectoryOf(target.Get()), kReadFile | kReadDir);
  }
}

// The libraries loaded on first use: the TLS module (`tls`) and its TLS
// library, and the metrics endpoint's HTTP library; the TLS library's own
// system configuration, read as it starts: OpenSSL's (the TLS module's) in
// its directory, where the file may include others, or where OPENSSL_CONF
// names it; GnuTLS's (the HTTP library's).
void GrantLoadedOnFirstUse(LandlockGrants& grants, bool tls) {
  GrantLibraries(grants, tls);
  grants.Path("/usr/lib/ssl", kReadFile);
  grants.Path("/etc/ssl/openssl.cnf", kReadFile);
  if (const char* conf = std::getenv("OPENSSL_CONF"); conf != nullptr && conf[0] == '/') {
    grants.Path(conf, kReadFile);
  }
  grants.Path("/etc/gnutls/config", kReadFile);
}

// What the daemon reads of the system while it serves.
void GrantSystemFiles(LandlockGrants& grants, bool metrics) {
  // Its own /proc: the descriptors it holds (the cap, the metrics), its
  // status and statistics, and a standard stream opened anew by its
  // descriptor (the console's own opening, base/TextStream.h, reaches the
  // file itself, granted in GrantStandardStreams).
  grants.Path("/proc/self", kReadFile | kReadDir);
  // The boot time, for the process's start time in the metrics.
  if (metrics) grants.Path("/proc/stat", kReadFile);
  // The C library's allocator reads it when it first gives back a thread's
  // heap.
  grants.Path("/proc/sys/vm/overcommit_memory", kReadFile);
  // The processors, which the C library counts when asked (the TLS
  // module's allocator sizes its caches by them).
  grants.Path("/sys/devices/system/cpu/possible", kReadFile);
  grants.Path("/sys/devices/system/cpu/online", kReadFile);
  // The memory group's limits and usage, which the daemon may read again.
  for (const std::string& file : GroupMemoryFiles()) grants.Path(file, kReadFile);
}

// The time zone, which the C library reads at the first local time (the
// first log line); a zone named by TZ, or the rules it defaults to.  The
// messages of a locale other than C, which the C library reads when it
// first words an error (a report's text), and the converters it may load
// for them (`libraries`: unless granted already).
void GrantZoneAndMessages(LandlockGrants& grants, bool libraries) {
  grants.Path("/etc/localtime", kReadFile);
  const char* zoneDirectory = std::getenv("TZDIR");
  grants.Path(
      zoneDirectory != nullptr && zoneDirectory[0] == '/' ? zoneDirectory : "/usr/share/zoneinfo",
      kReadFile);
  if (const char* zone = std::getenv("TZ"); zone != nullptr) {
    const char* path = zone[0] == ':' ? zone + 1 : zone;
    if (path[0] == '/') grants.Path(path, kReadFile);
  }
  const char* messages = ::setlocale(LC_MESSAGES, nullptr);
  if (messages != nullptr && std::strcmp(messages, "C") != 0 &&
      std::strcmp(messages, "POSIX") != 0) {
    grants.Path("/usr/share/locale", kReadFile);
    if (libraries) GrantLibraries(grants, false);
  }
}

// Standard output and error, which the console may open anew by their
// descriptors: the file or the device itself (a pipe or a socket needs
// nothing).
void GrantStandardStreams(LandlockGrants& grants) {
  for (const int standard : {1, 2}) {
    struct stat info {};
    if (::fstat(standard, &info) != 0 || S_ISSOCK(info.st_mode)) continue;
    const std::string self = "/proc/self/fd/" + std::to_string(standard);
    grants.Path(self, S_ISCHR(info.st_mode) ? kWriteFile | kIoctlDevice : kWriteFile);
  }
}

LandlockGrants GrantsFor(const DaemonOptions& options, bool handedOver) {
  LandlockGrants grants;
  const TPellarkSettings& server = options.Server;
  GrantFilesWritten(grants, options);
  GrantTlsFiles(grants, server.TlsFiles);
  // TLS is served on --tls or on a listener a service manager hands over,
  // with the certificate given either way.
  const bool tls = server.TlsPort != 0 || !server.TlsFiles.Certificate.empty();
  const bool metrics = options.MetricsPort != 0;
  if (tls || metrics) GrantLoadedOnFirstUse(grants, tls);
  GrantSystemFiles(grants, metrics);
  GrantZoneAndMessages(grants, !tls && !metrics);
  GrantStandardStreams(grants);
  // The ports the daemon binds after this; it connects nowhere.
  if (!handedOver) grants.Port(server.Port != 0 ? server.Port : TPellarkServer::kPort);
  if (server.TlsPort != 0) grants.Port(server.TlsPort);
  if (metrics) grants.Port(options.MetricsPort);
  return grants;
}

}  // namespace

std::string Confine(const DaemonOptions& options, bool handedOver) {
  // Kept connected as it was opened: once confined, the daemon may not
  // reach the manager's socket by its name (an abstract one at all).
  KeepNotificationSocket();
  if (!options.Confine) return "none: --no-confine";
  const LandlockResult landlock =
      options.LandlockAbi == 0
          ? LandlockResult{"", "--landlock-abi 0"}
          : EnforceLandlock(options.LandlockAbi, [&] { return GrantsFor(options, handedOver); });
  const bool seccomp = LoadSyscallFilter();
  if (landlock.inForce.empty()) {
    return seccomp ? "seccomp (no Landlock: " + landlock.none + ")" : "none: " + landlock.none;
  }
  return seccomp ? landlock.inForce + ", seccomp" : landlock.inForce;
}

}  // namespace pellark
