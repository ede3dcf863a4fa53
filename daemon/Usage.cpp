#include "daemon/Usage.h"

#ifndef PELLARK_VERSION
#error "PELLARK_VERSION comes from the build (CMake project version)"
#endif

namespace pellark {

namespace {
// The --help text after the program's name.
constexpr char kHelp[] =
    " [OPTION]...\n"
    "Serve the Pellark line protocol on TCP port 9300 and keep a heartbeat log.\n"
    "Without options it detaches from the shell, listens on 0.0.0.0:9300 and\n"
    "writes pellarkdaemon.log in the directory it was started from.\n"
    "\n"
    "  -f, --foreground           stay in the foreground; the console stays on\n"
    "                             standard output (for supervisors and containers)\n"
    "  -p, --port PORT            listen on PORT instead of 9300\n"
    "  -b, --bind ADDRESS         listen on ADDRESS (IPv4 or IPv6 literal) instead\n"
    "                             of 0.0.0.0; repeat for several addresses\n"
    "      --log FILE             write the activity log to FILE\n"
    "      --pid-file FILE        write the daemon's PID to FILE while it serves\n"
    "  -t, --test                 check the options and every file they name (the\n"
    "                             TLS pair, the directories of the log, the PID\n"
    "                             file and the socket) as a start would, serve\n"
    "                             nothing; exit 0, or 1 naming what is wrong\n"
    "      --max-connections N    hold at most N client connections at once\n"
    "      --max-pending-input SIZE\n"
    "                             let all clients' unfinished lines together hold\n"
    "                             at most SIZE bytes (k, M and G multiply by 1024)\n"
    "      --shutdown=WHO         who may stop the daemon with \"shutdown\": any\n"
    "                             peer (the default), local (loopback peers, on\n"
    "                             the Unix socket root and the daemon's user, and\n"
    "                             TLS peers with a verified client certificate)\n"
    "                             or off (nobody); for the others it is a line\n"
    "                             like any other\n"
    "      --unix PATH            serve the same protocol on a Unix stream socket\n"
    "                             at PATH too (a socket left there by a daemon\n"
    "                             that ended is replaced; anything else refused)\n"
    "      --unix-mode MODE       the socket file's mode, octal (default 0660)\n"
    "      --idle-timeout SEC     close a connection that sends nothing for SEC\n"
    "                             seconds (default: never)\n"
    "      --metrics [ADDRESS:]PORT\n"
    "                             serve Prometheus metrics on GET /metrics at\n"
    "                             ADDRESS (default 0.0.0.0), TCP port PORT\n"
    "      --tls [ADDRESS:]PORT   also serve the protocol over TLS (1.2 and 1.3) on\n"
    "                             ADDRESS (default 0.0.0.0), TCP port PORT\n"
    "      --tls-cert FILE        the TLS certificate chain (PEM), read again once\n"
    "                             changed and at SIGHUP\n"
    "      --tls-key FILE         the TLS private key (PEM), the same\n"
    "      --tls-client-ca FILE   require TLS clients to present a certificate that\n"
    "                             verifies against the CAs in FILE (PEM); with\n"
    "                             --shutdown=local those may stop the daemon\n"
    "      --no-confine           serve without confinement (no Landlock, no seccomp\n"
    "                             filter): the daemon may then reach whatever its\n"
    "                             user may\n"
    "      --landlock-abi N       confine with Landlock of at most ABI N (0: none,\n"
    "                             the seccomp filter alone)\n"
    "      --check[=[tls:][HOST][:PORT]]\n"
    "      --check=unix:PATH      probe a running daemon (default 127.0.0.1:9300;\n"
    "                             tls:: over TLS; unix:PATH: on its Unix socket at\n"
    "                             PATH) and print one status line; exit 0 if it\n"
    "                             answers\n"
    "      --tls-ca FILE          trust the CAs in FILE for --check=tls: (default:\n"
    "                             the system's trusted CAs); --tls-cert and\n"
    "                             --tls-key give the probe's own certificate\n"
    "      --timeout SEC          give --check SEC seconds (default 5)\n"
    "  -V, --version              print the version and exit\n"
    "  -h, --help                 print this help and exit\n"
    "\n"
    "Signals: SIGHUP recreates the log, SIGTERM ends the daemon.\n"
    "Socket activation: with LISTEN_PID and LISTEN_FDS set by a service manager,\n"
    "it serves the listening sockets handed to it, TCP or Unix; one named tls\n"
    "(LISTEN_FDNAMES) or on the port of --tls over TLS.  -p and -b must then\n"
    "name handed sockets; --unix and --tls name one or are opened as without it.\n"
    "Exit status: 0 on a normal end, 1 when an error ends it, 2 for bad options.\n";
}  // namespace

// The constant begins with a blank and "[OPTION]...", so the name fits between "Usage: " and it
// without further spacing: for "prog" the first line reads "Usage: prog [OPTION]...". The text is
// joined, not run through a format function, so a percent sign in the name or in the list would be
// copied as it stands. The constant ends with its own line break; a caller that adds one prints an
// empty line.
std::string UsageText(const std::string& program) {
  return "Usage: " + program + kHelp;
}

// With "prog" and "bad port" the result is "prog: bad port", a line break, then "Try 'prog --help'
// for more information." and a last line break. `why` goes in unchanged, so it should be a single
// line without a line break of its own, or the text grows beyond two lines. An empty `why` still
// leaves the name, the colon and a blank.
std::string UsageErrorText(const std::string& program, const std::string& why) {
  return program + ": " + why + "\nTry '" + program + " --help' for more information.\n";
}

// The macro must expand to a quoted string: the compiler merges the blank, the version and the
// line break into one literal before the name is joined to it. With "1.2.3" and "prog" this gives
// "prog 1.2.3" and a line break. An unquoted 1.2.3 passes the #ifndef above and fails to compile
// here.
std::string VersionText(const std::string& program) {
  return program + " " PELLARK_VERSION "\n";
}

}  // namespace pellark
