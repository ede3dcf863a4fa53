#include "base/Console.h"

namespace pellark {

Mutex ConsoleLock;

namespace {
// Both exist before main() and are never destroyed while a thread may still
// use them: the daemon leaves through _exit (daemon/Main.cpp).
TextStream consoleStream(1, true);
TextStream errorStream(2, true);
}  // namespace

TextStream& ConsoleStream() {
  return consoleStream;
}
TextStream& ErrorStream() {
  return errorStream;
}

void WriteConsoleLine(std::string_view line) {
  MutexLock lock(ConsoleLock);
  consoleStream.WriteText(line);
  consoleStream.EndLine();
}

}  // namespace pellark
