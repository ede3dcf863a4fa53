// libFuzzer target: the connection's line reading against a model.
//
// Input: one byte choosing the line bound (1 to 256), then segments, each a
// length byte and that many bytes.  The segments are sent one by one over a
// socket pair; after each, the connection's ReadLine must hand out exactly
// the lines a small independent model of the framing expects:
//   - a line ends at LF, and one CR directly before the LF is dropped;
//   - a line longer than the bound (its bytes before the LF), or pending
//     bytes without an LF beyond it, close the connection (one empty result,
//     then EIdConnClosedGracefully), however the bytes were received;
//   - at the end of the stream an incomplete line gives one empty result,
//     and then (or at once, with nothing pending) EIdConnClosedGracefully.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/IdExceptions.h"
#include "net/TIdTCPConnection.h"

namespace {

using pellark::EIdConnClosedGracefully;
using pellark::TIdTCPConnection;

[[noreturn]] void Mismatch(const char* what, const std::string& expected, const std::string& got) {
  std::fprintf(stderr, "framing mismatch: %s: expected %zu bytes, got %zu bytes\n", what,
               expected.size(), got.size());
  std::abort();
}

void ExpectLine(TIdTCPConnection& connection, const std::string& expected, const char* what) {
  const std::string got = connection.ReadLine();
  if (got != expected) Mismatch(what, expected, got);
}

void ExpectGraceful(TIdTCPConnection& connection) {
  try {
    const std::string got = connection.ReadLine();
    Mismatch("expected the end of the stream", "", got);
  } catch (const EIdConnClosedGracefully&) {
  }
}

// Takes the next complete line out of the model's pending bytes; `raw` is
// its length before the CR is dropped.
bool ModelTakeLine(std::string& pending, std::string& line, std::size_t& raw) {
  const std::size_t lf = pending.find('\n');
  if (lf == std::string::npos) return false;
  line = pending.substr(0, lf);
  raw = line.size();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  pending.erase(0, lf + 1);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t bound = 1 + data[0];
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  TIdTCPConnection connection(pair[0], bound);
  std::string pending;
  std::string line;
  bool closed = false;
  std::size_t at = 1;
  while (at < size && !closed) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    const char* segment = reinterpret_cast<const char*>(data + at + 1);
    at += 1 + length;
    if (length == 0) continue;
    if (::write(pair[1], segment, length) != static_cast<ssize_t>(length)) std::abort();
    pending.append(segment, length);
    std::size_t raw = 0;
    bool overlong = false;
    while (!overlong && ModelTakeLine(pending, line, raw)) {
      overlong = raw > bound;
      if (!overlong) ExpectLine(connection, line, "line");
    }
    if (overlong || pending.size() > bound) {
      ExpectLine(connection, "", "the line bound");
      if (connection.IsOpen()) Mismatch("still open past the bound", "", "");
      closed = true;
    }
  }
  if (!closed) {
    ::shutdown(pair[1], SHUT_WR);
    if (!pending.empty()) ExpectLine(connection, "", "an incomplete last line");
  }
  ExpectGraceful(connection);
  ::close(pair[1]);
  return 0;
}
