#include "daemon/Preflight.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/OwnedDescriptor.h"
#include "base/TrustedPath.h"
#include "daemon/FatalReport.h"
#include "net/TlsModule.h"

namespace pellark {

namespace {

// The C library's text for `error`, English and lowered, as in a reason.
std::string Reason(int error) {
  const char* text = ::strerrordesc_np(error);
  std::string reason = text != nullptr ? text : "error " + std::to_string(error);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] + 32);
  return reason;
}

// What the checks found: each problem a line; what passed, for the line
// that says so.
struct Findings {
  std::vector<std::string> problems;
  std::vector<std::string> checked;
};

// The directory that is to hold `name` (the daemon makes or replaces a file
// there): reached as the daemon reaches it, and writable by this process.
// `what` names the file for people ("the log", "the PID file").  The
// directory, open (O_PATH), and the last component in `last`; none after
// a problem.
OwnedDescriptor CheckDirectory(const std::string& name, const std::string& what, std::string& last,
                               Findings& found) {
  OwnedDescriptor dir = OpenParentTrusted(name, last);
  if (!dir) {
    found.problems.push_back(what + " " + ShownPath(name) + ": its directory: " + Reason(errno));
    return dir;
  }
  if (last == "." || last == "..") {
    found.problems.push_back(what + " " + ShownPath(name) + ": it names a directory");
    return OwnedDescriptor();
  }
  if (::faccessat(dir.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    found.problems.push_back(what + " " + ShownPath(name) +
                             ": its directory cannot be written: " + Reason(errno));
    return OwnedDescriptor();
  }
  return dir;
}

// The log: its directory, and the file if it is there (written, never
// emptied here; a link as the daemon follows it).
void CheckLog(const std::string& name, Findings& found) {
  std::string last;
  const OwnedDescriptor dir = CheckDirectory(name, "the log", last, found);
  if (!dir) return;
  struct stat info {};
  if (::fstatat(dir.Get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      found.problems.push_back("the log " + ShownPath(name) + ": " + Reason(errno));
    }
    found.checked.push_back("log " + ShownPath(name));
    return;
  }
  const OwnedDescriptor file(OpenTrusted(name, O_PATH));
  if (!file || ::fstat(file.Get(), &info) != 0) {
    found.problems.push_back("the log " + ShownPath(name) + ": " + Reason(errno));
    return;
  }
  if (S_ISDIR(info.st_mode)) {
    found.problems.push_back("the log " + ShownPath(name) + ": it is a directory");
    return;
  }
  // A regular file is opened for writing as each heartbeat opens it
  // (nothing is written); a FIFO or a device only when the daemon runs.
  if (S_ISREG(info.st_mode) &&
      !OwnedDescriptor(OpenTrusted(name, O_WRONLY | O_NONBLOCK | O_NOCTTY))) {
    found.problems.push_back("the log " + ShownPath(name) +
                             ": it cannot be written: " + Reason(errno));
    return;
  }
  found.checked.push_back("log " + ShownPath(name));
}

// The PID file: a fresh file is made in its directory, a stale one
// replaced; only a directory in its place stops it.
void CheckPidFile(const std::string& name, Findings& found) {
  std::string last;
  const OwnedDescriptor dir = CheckDirectory(name, "the PID file", last, found);
  if (!dir) return;
  struct stat info {};
  if (::fstatat(dir.Get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(info.st_mode)) {
    found.problems.push_back("the PID file " + ShownPath(name) + ": a directory is there");
    return;
  }
  found.checked.push_back("PID file " + ShownPath(name));
}

// The Unix socket: its directory, and nothing at the path but a socket
// (the daemon's own, live, while a reload is checked; a stale one, which a
// start replaces).
void CheckUnixSocket(const std::string& name, Findings& found) {
  std::string last;
  const OwnedDescriptor dir = CheckDirectory(name, "the Unix socket", last, found);
  if (!dir) return;
  const std::string inDirectory = "/proc/self/fd/" + std::to_string(dir.Get()) + "/" + last;
  if (inDirectory.size() >= sizeof(sockaddr_un::sun_path)) {
    found.problems.push_back("the Unix socket " + name +
                             ": its last component is too long for a Unix socket");
    return;
  }
  struct stat info {};
  if (::fstatat(dir.Get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISSOCK(info.st_mode)) {
    found.problems.push_back("the Unix socket " + name + ": something else than a socket is there");
    return;
  }
  found.checked.push_back("Unix socket " + name);
}

// Whether `address` (a literal the options took) is one of this machine's:
// a socket bound to it on a port the system picks, never listening.
void CheckAddress(const std::string& address, const std::string& option, Findings& found) {
  if (address.empty()) return;
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr mapped{};
      std::memcpy(&mapped, &v6->sin6_addr.s6_addr[12], sizeof mapped);
      storage = sockaddr_storage{};
      v4->sin_family = AF_INET;
      v4->sin_addr = mapped;
      length = sizeof *v4;
    } else {
      v6->sin6_family = AF_INET6;
      length = sizeof *v6;
    }
  } else {
    return;
  }
  const OwnedDescriptor socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return;
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 &&
      errno == EADDRNOTAVAIL) {
    found.problems.push_back("the address " + address + " (" + option +
                             ") is not one of this machine's");
  }
}

// The TLS files, read and matched as a start reads them.
void CheckTls(const TIdTlsFiles& files, Findings& found) {
  if (files.Certificate.empty() && files.Key.empty() && files.ClientCa.empty()) return;
  if (files.Certificate.empty() || files.Key.empty()) {
    found.problems.push_back(files.Certificate.empty() && files.Key.empty()
                                 ? "option --tls-client-ca: needs --tls-cert and --tls-key"
                             : files.Certificate.empty() ? "option --tls-key: needs --tls-cert"
                                                         : "option --tls-cert: needs --tls-key");
    return;
  }
  try {
    TIdTlsContext::Create(files);
  } catch (const Exception& error) {
    std::string message = error.Message();
    if (!message.empty() && message.back() == '.') message.pop_back();
    if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') {
      message[0] = char(message[0] + 32);
    }
    found.problems.push_back(message);
    return;
  }
  std::string pair = "TLS pair " + ShownPath(files.Certificate) + " and " + ShownPath(files.Key);
  if (!files.ClientCa.empty()) pair += ", client CA " + ShownPath(files.ClientCa);
  found.checked.push_back(pair);
}

}  // namespace

int RunPreflight(const DaemonOptions& options, const std::string& program) {
  Findings found;
  const TPellarkSettings& server = options.Server;
  CheckLog(options.LogName, found);
  if (!options.PidFileName.empty()) CheckPidFile(options.PidFileName, found);
  if (!server.UnixPath.empty()) CheckUnixSocket(server.UnixPath, found);
  CheckTls(server.TlsFiles, found);
  for (const std::string& address : server.BindAddresses) {
    CheckAddress(address, "--bind", found);
  }
  CheckAddress(server.TlsAddress, "--tls", found);
  CheckAddress(options.MetricsAddress, "--metrics", found);
  if (!found.problems.empty()) {
    for (const std::string& problem : found.problems) {
      std::fprintf(stderr, "%s: test failed: %s\n", program.c_str(), problem.c_str());
    }
    return 1;
  }
  std::string passed;
  for (const std::string& what : found.checked) passed += (passed.empty() ? "" : ", ") + what;
  std::printf("%s: test passed: %s\n", program.c_str(), passed.c_str());
  return 0;
}

}  // namespace pellark
