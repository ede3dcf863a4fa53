#include "daemon/ActivityLog.h"

#include "base/Console.h"
#include "daemon/Timestamp.h"

namespace pellark {

std::string LogName;
TextStream LogFile;

namespace {
std::string HeartbeatLine() {
  return kHeartbeatLiteral + FormatTimestamp(kHeartbeatPattern, CurrentTime());
}
}  // namespace

void CreateLog(LogClaim& claim) {
  LogFile.Bind(LogName);
  LogFile.OpenOn(claim.OpenToCreate(LogName));
  const std::string line = kCreationLiteral + FormatTimestamp(kCreationPattern, CurrentTime());
  LogFile.WriteText(line);
  LogFile.EndLine();
  LogFile.Close();
}

void WriteHeartbeat(LogClaim& claim) {
  LogFile.OpenOn(claim.OpenToAppend(LogName));
  LogFile.WriteText(HeartbeatLine());
  LogFile.EndLine();
  LogFile.Close();
  // A second reading: across a second (or midnight) the two lines may differ.
  WriteConsoleLine(HeartbeatLine());
}

}  // namespace pellark
