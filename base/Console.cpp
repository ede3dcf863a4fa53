#include "base/Console.h"

namespace pellark {

// Adaptive: it is held only for copies of lines (the holder's and those
// waiting for it); spinning briefly beats sleeping on it.
alignas(64) Mutex ConsoleLock(Mutex::Adaptive);

namespace {
// The lines waiting for ConsoleLock, newest first (WaitingConsoleLine).
std::atomic<WaitingConsoleLine*> waitingLines{nullptr};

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
  // Written by this thread itself, never left to another: on the main thread
  // a signal must interrupt its own blocked write (a full pipe in the
  // foreground), not one it makes for a connection thread.
  TextStream::WriteOutTurn writeOut;
  {
    MutexLock lock(ConsoleLock);
    consoleStream.WriteText(line, writeOut);
    consoleStream.EndLine(writeOut);
  }
  writeOut.Finish();
}

void WaitingConsoleLine::Enqueue() noexcept {
  WaitingConsoleLine* newest = waitingLines.load(std::memory_order_relaxed);
  do {
    next_ = newest;
  } while (!waitingLines.compare_exchange_weak(newest, this, std::memory_order_release,
                                               std::memory_order_relaxed));
}

void WaitingConsoleLine::WriteAllWaiting(TextStream::WriteOutTurn& turn) {
  // A few rounds: lines that arrive while a round is written are taken too,
  // but one holder does not stay on forever.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    WaitingConsoleLine* newest = waitingLines.exchange(nullptr, std::memory_order_acquire);
    if (newest == nullptr) return;
    WaitingConsoleLine* oldest = nullptr;
    while (newest != nullptr) {
      WaitingConsoleLine* next = newest->next_;
      newest->next_ = oldest;
      oldest = newest;
      newest = next;
    }
    while (oldest != nullptr) {
      // Read before the outcome: its thread may go on (and its line with it)
      // the moment the outcome is stored.
      WaitingConsoleLine* next = oldest->next_;
      Outcome outcome = kWritten;
      try {
        consoleStream.WriteText(oldest->line_, turn);
        consoleStream.EndLine(turn);
      } catch (...) {
        // Raised on its own thread; the other lines are still written.
        oldest->failure_ = std::current_exception();
        outcome = kFailed;
      }
      oldest->outcome_.store(outcome, std::memory_order_release);
      oldest = next;
    }
  }
}

}  // namespace pellark
