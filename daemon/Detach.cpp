/*
 * Splits the process in two: the parent stays only to turn the child's report into an exit status,
 * while the child drops inherited descriptors and then silences its output.
 */
#include "daemon/Detach.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "base/Console.h"
#include "daemon/HandedSockets.h"
#include "daemon/ProgramEnd.h"
#include "daemon/SignalFlags.h"
#include "daemon/StandardDescriptors.h"

namespace pellark {

void Detach(StartupReport& startupReport, const char* program, std::size_t handedCount) {
  const bool reporting = startupReport.Open();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Serve in the foreground: console on descriptor 1, no pause.
    CycleInterval = 0;
    return;
  }
  // With no report to wait for, the parent ends at once with status 0.
  if (pid > 0) ProgramEnd(reporting ? startupReport.WaitInParent(pid, program) : 0);
  startupReport.BecomeChild();
  std::vector<int> keep;
  if (startupReport.ChildDescriptor() >= 0) keep.push_back(startupReport.ChildDescriptor());
  // Two handed sockets, for example, keep descriptors 3 and 4 open.
  for (std::size_t i = 0; i < handedCount; ++i) {
    keep.push_back(kFirstHandedDescriptor + static_cast<int>(i));
  }
  CloseInheritedDescriptors(std::move(keep));
  {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Bind("/dev/null");
    ConsoleStream().OpenNew();
  }
  RedirectStandardOutput();
  // Only the stream moves; descriptor 2 stays as inherited, so WriteFatalReport can still reach
  // it.
  ErrorStream().Bind("/dev/null");
  ErrorStream().OpenNew();
}

}  // namespace pellark
