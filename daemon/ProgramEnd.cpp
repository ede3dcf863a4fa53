#include "daemon/ProgramEnd.h"

#include <unistd.h>

#include <string>

#include "base/Console.h"
#include "base/Exception.h"
#include "base/Wait.h"
#include "daemon/ActivityLog.h"
#include "daemon/FatalReport.h"
#include "daemon/Readiness.h"
#include "daemon/SignalFlags.h"

namespace pellark {

void ProgramEnd(int status, PidFile* pidFile) {
  // After a SIGTERM nothing waits any more: what a reader does not take now
  // is lost, whole lines at a time (into a pipe a line goes whole or not).
  TakePendingSignals();
  if (TerminateFlag.load() != 0) EndWaits();
  if (pidFile != nullptr) pidFile->Remove();
  LogName.clear();
  CloseConsoleStream();
  try {
    ErrorStream().Close();
  } catch (const Exception&) {
  }
  ::_exit(status);
}

void EndWithError(const FatalError& error, const DaemonOptions& options, const char* program,
                  PidFile& pidFile, const JournalLines& journal) {
  NotifyService("STOPPING=1");
  try {
    ErrorStream().Flush();
  } catch (const Exception&) {
  }
  std::string report = FormatFatalReport(error.className, error.place, error.message);
  // A TLS error carries its cause in its message alone (a file that cannot
  // be used, no system error): the last line and the journal say it too.
  const std::string_view cause = error.className == "ETlsError" ? error.message : "";
  if (options.Given) report += FormatFatalCause(program, error.subject, error.systemError, cause);
  WriteFatalReport(report, kFatalReportPatience);
  journal.Write("Ending with status 1: " + FatalCauseText(error.subject, error.systemError, cause));
  // The server object is deliberately not destroyed on this path.
  ProgramEnd(1, &pidFile);
}

}  // namespace pellark
