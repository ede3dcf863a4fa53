#include "base/Console.h"

namespace pellark {

// Adaptive: connection threads hold it only for a line's copy; spinning
// briefly beats sleeping on it.
alignas(64) Mutex ConsoleLock(Mutex::Adaptive);

namespace {
// Both exist before main() and are never destroyed while a thread may still
// use them: the daemon leaves through _exit (daemon/Main.cpp).
alignas(64) TextStream consoleStream(1, true);
TextStream errorStream(2, true);
}  // namespace

TextStream& ConsoleStream() {
  return consoleStream;
}
TextStream& ErrorStream() {
  return errorStream;
}

void WriteConsoleLine(std::string_view line) {
  WriteConsoleLine(line, [] {});
}

}  // namespace pellark
