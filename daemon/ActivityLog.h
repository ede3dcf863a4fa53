// ActivityLog: the log's creation line and heartbeats.  Main thread only;
// the log is open only inside CreateLog and WriteHeartbeat, each opening it
// through the log's claim.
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

// Appends one heartbeat line to the log and closes it, then writes one from
// a second clock reading to the console stream.  Raises EInOutError, before
// any console line, when the log fails.
void WriteHeartbeat(LogClaim& claim);

}  // namespace pellark
