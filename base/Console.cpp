#include "base/Console.h"

namespace pellark {

Mutex ConsoleLock;

namespace {
// Both objects are constant-initialised, so they exist before any code of the
// process runs and are never destroyed while a thread may still use them: the
// daemon leaves through _exit (daemon/Main.cpp).
constinit TextStream consoleStream(1, true);
constinit TextStream errorStream(2, true);
}  // namespace

TextStream& ConsoleStream() { return consoleStream; }
TextStream& ErrorStream() { return errorStream; }

void WriteConsoleLine(std::string_view line) {
  MutexLock lock(ConsoleLock);
  consoleStream.WriteText(line);
  consoleStream.EndLine();
}

}  // namespace pellark
