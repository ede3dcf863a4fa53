#include "daemon/ActivityLog.h"

#include "base/Console.h"
#include "base/Exception.h"
#include "daemon/FatalReport.h"
#include "daemon/Timestamp.h"

namespace pellark {

std::string LogName;
TextStream LogFile;

namespace {
std::string HeartbeatLine() {
  return kHeartbeatLiteral + FormatTimestamp(kHeartbeatPattern, CurrentTime());
}
}  // namespace

// Neither function keeps the log open between cycles, so a log removed or
// renamed meanwhile is noticed at the next heartbeat; the claim's own
// descriptor only holds the lock.
void CreateLog(LogClaim& claim) {
  try {
    LogFile.Bind(LogName);
    LogFile.OpenOn(claim.OpenToCreate(LogName));
    const std::string line = kCreationLiteral + FormatTimestamp(kCreationPattern, CurrentTime());
    LogFile.WriteText(line);
    LogFile.EndLine();
    LogFile.Close();
  } catch (Exception& error) {
    error.Within("the log " + ShownPath(LogName) + ": creating or emptying it");
    throw;
  }
}

void WriteHeartbeat(LogClaim& claim) {
  try {
    LogFile.OpenOn(claim.OpenToAppend(LogName));
    LogFile.WriteText(HeartbeatLine());
    LogFile.EndLine();
    LogFile.Close();
  } catch (Exception& error) {
    error.Within("the log " + ShownPath(LogName) + ": appending a heartbeat line");
    throw;
  }
  try {
    // A second reading: across a second (or midnight) the two lines may differ.
    WriteConsoleLine(HeartbeatLine());
  } catch (Exception& error) {
    error.Within("standard output: writing a heartbeat line");
    throw;
  }
}

}  // namespace pellark
