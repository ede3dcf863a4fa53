// The activity log "pellarkdaemon.log": its creation line and heartbeats.
//
// Main thread only.  The log is open for writing only inside CreateLog and
// WriteHeartbeat; between cycles nothing is written through a descriptor
// kept open, so a log removed or renamed meanwhile is noticed at the next
// heartbeat.  Both open it through the log's claim (daemon/FileClaims.h),
// whose descriptor only holds the lock.
#pragma once

#include <string>

#include "base/TextStream.h"
#include "daemon/FileClaims.h"

namespace pellark {

// The log's file name, relative to the working directory; set by the main
// routine at start-up and cleared at program end.
extern std::string LogName;
extern TextStream LogFile;

inline constexpr const char* kCreationLiteral = "Pellark DaemonLog created at ";
inline constexpr const char* kCreationPattern = "dd/mm/yyyy";
inline constexpr const char* kHeartbeatLiteral = "Pellark Server daemon activated at ";
inline constexpr const char* kHeartbeatPattern = "mm/dd/yyy hh:mm:ss";

// Creates the log, or empties an existing one once `claim` holds it, and
// writes its creation line.  Raises EInOutError, or EFileInUse when the log
// is another live daemon's.
void CreateLog(LogClaim& claim);

// Appends one heartbeat line to the log and closes it, then writes the same
// kind of line, from a second clock reading, to the console stream.  A
// failure on the log raises EInOutError before any console line is written.
void WriteHeartbeat(LogClaim& claim);

}  // namespace pellark
