// The kinds of line the command server counts on each connection
// (TIdTCPConnection::Tally), and the names the metrics give them: the one
// place that lists them.
#pragma once

#include <array>
#include <cstddef>

#include "net/ServerCounts.h"

namespace pellark {

enum class LineKind : std::size_t {
  Test,             // "test"
  Shutdown,         // "shutdown" that stopped the server
  RefusedShutdown,  // "shutdown" from a peer the rule refuses
  Other,            // every other line read (a dropped unfinished line is none)
};
constexpr std::size_t kLineKinds = 4;
constexpr std::array<const char*, kLineKinds> kLineKindNames = {"test", "shutdown",
                                                                "shutdown_refused", "other"};
static_assert(static_cast<std::size_t>(LineKind::Other) + 1 == kLineKinds);
static_assert(kLineKinds == kHandlerTallies, "the connection keeps one tally per kind");

}  // namespace pellark
