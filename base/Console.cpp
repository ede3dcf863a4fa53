#include "base/Console.h"

#include <limits.h>

#include <atomic>

#include "base/EInOutError.h"
#include "base/Exception.h"
#include "base/Wait.h"

namespace pellark {

// A plain lock: its waiters spin on their own lines first (WaitingLine).
alignas(64) Mutex ConsoleLock;

namespace {

// Both exist before main() and are never destroyed while a thread may still
// use them: the daemon leaves through _exit (daemon/Main.cpp).
alignas(64) TextStream consoleStream(1, true);
TextStream errorStream(2, true);

// Descriptor 2 itself, for WriteStandardError.
struct StandardErrorWay {
  int descriptor = -1;  // once opened
  OwnedDescriptor own;
  OutputWriter writer;
};
StandardErrorWay standardError;

// What became of a waiting line: 0, the errno of a failure, or these.
constexpr int kWaiting = -1;
constexpr int kHandedBack = -2;  // its holder's wait for room ended: write it again
constexpr int kSpins = 64;       // a few microseconds
// A waiting writer's spins before it sleeps on ConsoleLock, in passes of
// kSpins (what the thread holds back is let go after the first).
constexpr int kSpinPasses = 4;
constexpr int kRounds = 4;  // of lines taken by one holder of the lock
// The thread that takes signals tries the lock this often while it waits.
constexpr timespec kLockRetry{0, 1000000};

// A line on its way, on its writer's stack.  Many connection threads write
// lines at once: one that finds ConsoleLock taken leaves its line in a list,
// and the lock's holder writes every waiting line before it lets go.  The
// stream's buffer stays in one core's cache, most writers never take the
// lock, and lines waiting together leave in one system call.
struct WaitingLine {
  std::string_view text;
  WaitingLine* next = nullptr;
  std::atomic<int> outcome{kWaiting};
};

// The lines waiting for ConsoleLock, newest first.
std::atomic<WaitingLine*> waitingLines{nullptr};

// The errno an operation of the console stream failed with.
template <typename Operation>
int ErrorOf(Operation&& operation) noexcept {
  try {
    operation();
    return 0;
  } catch (const EInOutError& error) {
    return error.ErrorCode();
  } catch (...) {
    return ENOMEM;  // the error itself could not be made
  }
}

void Enqueue(WaitingLine& line) noexcept {
  line.outcome.store(kWaiting, std::memory_order_relaxed);
  WaitingLine* newest = waitingLines.load(std::memory_order_relaxed);
  do {
    line.next = newest;
  } while (!waitingLines.compare_exchange_weak(newest, &line, std::memory_order_release,
                                               std::memory_order_relaxed));
}

// Each line's `next` is read before its outcome is stored: its thread may go
// on (and its line with it) the moment the outcome is there.
void Finish(WaitingLine* line, int outcome) noexcept {
  line->outcome.store(outcome, std::memory_order_release);
}
void FinishAll(WaitingLine* oldest, int outcome) noexcept {
  for (WaitingLine* next; oldest != nullptr; oldest = next) {
    next = oldest->next;
    Finish(oldest, outcome);
  }
}

// Whether the lock's holder waits for a reader (WaitForRoomOn).
std::atomic<bool> holderWaits{false};

// The holder's wait for room: its thread's own (a connection's ends when
// the connection closes), or base/Wait.h's (a signal ends the main thread's).
int WaitForRoomOn(RoomWait* wait) noexcept REQUIRES(ConsoleLock) {
  const int descriptor = consoleStream.Descriptor();
  holderWaits.store(true, std::memory_order_release);
  const int error = wait != nullptr ? wait->WaitForRoom(descriptor) : WaitForRoom(descriptor);
  holderWaits.store(false, std::memory_order_release);
  return error;
}

// A round of waiting lines, oldest first, to a sink that takes each line at
// its end: together in one system call, each whole, as much as a pipe takes
// at once (so a write into a pipe is whole or nothing).  A failed line fails
// alone.  With no room the holder waits for it, holding the lock: the main
// thread never waits for the lock in a way a signal cannot end.  When that
// wait ends otherwise, the lines not out go back to their writers: 0, or the
// errno that ended it.
int WriteTogether(WaitingLine* oldest, RoomWait* wait) noexcept REQUIRES(ConsoleLock) {
  while (oldest != nullptr) {
    WaitingLine* batch[TextStream::kLinesTogether];
    std::string_view texts[TextStream::kLinesTogether];
    std::size_t count = 0, bytes = 0;
    for (; oldest != nullptr && count < TextStream::kLinesTogether; oldest = oldest->next) {
      if (count > 0 && bytes + oldest->text.size() + 1 > PIPE_BUF) break;
      bytes += oldest->text.size() + 1;
      texts[count] = oldest->text;
      batch[count++] = oldest;
    }
    for (std::size_t from = 0;;) {
      if (from == count && !consoleStream.HoldsCutLine()) break;
      std::size_t out = 0;
      bool cut = false;
      const int error = consoleStream.WriteLinesTogether(texts + from, count - from, out, cut);
      for (std::size_t i = 0; i < out; ++i) Finish(batch[from + i], 0);
      from += out;
      if (error == 0) continue;
      if (error != EAGAIN) {
        if (from == count) break;  // the kept rest failed: it waits for the next write-out
        Finish(batch[from++], error);
        continue;
      }
      // A begun line is written: its rest goes first in the next write-out.
      if (cut) Finish(batch[from++], 0);
      if (const int ended = WaitForRoomOn(wait); ended != 0) {
        for (std::size_t i = from; i < count; ++i) Finish(batch[i], kHandedBack);
        FinishAll(oldest, kHandedBack);
        return ended;
      }
    }
  }
  return 0;
}

// The lock holder's part: writes every line waiting now, and those that come
// meanwhile (a few rounds).  Never raises: each failure goes to its line.
// 0, or the errno that ended the holder's wait for room.
int WriteAllWaiting(RoomWait* wait) noexcept REQUIRES(ConsoleLock) {
  for (int round = 0; round < kRounds; ++round) {
    WaitingLine* newest = waitingLines.exchange(nullptr, std::memory_order_acquire);
    if (newest == nullptr) return 0;
    WaitingLine* oldest = nullptr;
    while (newest != nullptr) {
      WaitingLine* next = newest->next;
      newest->next = oldest;
      oldest = newest;
      newest = next;
    }
    const int openError = ErrorOf([] { consoleStream.EnsureOpen(); });
    if (openError != 0 || consoleStream.Discards()) {
      FinishAll(oldest, openError);
    } else if (!consoleStream.WritesOutAtLineEnd()) {
      // A named file: each line into the buffer, a full one written out.
      for (WaitingLine* next; oldest != nullptr; oldest = next) {
        next = oldest->next;
        Finish(oldest, ErrorOf([oldest] {
                 consoleStream.WriteText(oldest->text);
                 consoleStream.EndLine();
               }));
      }
    } else if (const int ended = WriteTogether(oldest, wait); ended != 0) {
      return ended;  // the lines left go back to their writers
    }
  }
  return 0;
}

// Takes ConsoleLock for the thread that takes signals, in waits that its
// signals end.  A signal ends the attempt only while the holder waits for a
// reader, as it would end a write blocked there: false then.  A holder that
// is only busy is waited for (a signal then acts at the loop's next check).
bool LockForSignalTaker() TRY_ACQUIRE(true, ConsoleLock);
bool LockForSignalTaker() NO_THREAD_SAFETY_ANALYSIS {
  bool signalled = false;
  for (int spin = 0;; ++spin) {
    if (ConsoleLock.try_lock()) return true;
    if (signalled && holderWaits.load(std::memory_order_acquire)) return false;
    if (spin < kSpins) {
      Mutex::CpuRelax();
    } else if (Wait(nullptr, 0, &kLockRetry) < 0 && errno == EINTR) {
      signalled = true;  // or the waits have ended (base/Wait.h)
      Mutex::CpuRelax();
    }
  }
}

// Spins while the holder may write the line, lets go of what the thread
// holds, spins on, then waits for the lock; true holding ConsoleLock when
// this thread got it, false once the line is written.  The holder mostly
// writes the line during the later spins (or the letting go's system call):
// a thread that went to sleep on the lock instead would mostly wake only to
// find its line out, and each such sleep is a pair of futex calls and a
// switch.
bool LockUnlessWritten(const WaitingLine& line, RoomWait* wait) TRY_ACQUIRE(true, ConsoleLock);
bool LockUnlessWritten(const WaitingLine& line, RoomWait* wait) NO_THREAD_SAFETY_ANALYSIS {
  const auto written = [&] { return line.outcome.load(std::memory_order_acquire) != kWaiting; };
  for (int pass = 0; pass < kSpinPasses; ++pass) {
    for (int spin = 0; spin < kSpins; ++spin) {
      if (written()) return false;
      if (spin % 4 == 0 && ConsoleLock.try_lock()) return true;
      Mutex::CpuRelax();
    }
    if (written()) return false;
    if (pass == 0 && wait != nullptr) wait->LetGo();  // the holder may be waiting for a reader
  }
  ConsoleLock.lock();
  return true;
}

}  // namespace

TextStream& ConsoleStream() {
  return consoleStream;
}
TextStream& ErrorStream() {
  return errorStream;
}

int WriteStandardError(std::string_view lines, std::chrono::milliseconds patience) noexcept {
  StandardErrorWay& way = standardError;
  if (way.descriptor < 0) {
    try {
      way.descriptor = way.writer.OpenWithoutWaiting(2, way.own);
    } catch (...) {
      return ENOMEM;
    }
  }
  const OutputWriter::Deadline by = std::chrono::steady_clock::now() + patience;
  return way.writer.Write(way.descriptor, lines.data(), lines.size(), &by);
}

void WriteConsoleLine(std::string_view text, RoomWait* wait) {
  // Into the null device a line changes nothing: it costs no shared write.
  if (consoleStream.Discards()) return;
  WaitingLine line;
  line.text = text;
  int ended = 0;  // what ended this thread's own wait for room, as the holder
  if (TakesSignals()) {
    // The main thread's line: queued only once it holds the lock, so no line
    // of its stays behind when a signal ends its wait.
    if (!LockForSignalTaker()) throw EInOutError(EINTR);
    MutexLock lock(ConsoleLock, std::adopt_lock);
    Enqueue(line);
    ended = WriteAllWaiting(nullptr);
  } else {
    for (;;) {
      Enqueue(line);
      if (LockUnlessWritten(line, wait)) {
        MutexLock lock(ConsoleLock, std::adopt_lock);
        ended = WriteAllWaiting(wait);  // ours among them, unless written already
      }
      while (line.outcome.load(std::memory_order_acquire) == kWaiting) {
        Mutex::CpuRelax();  // taken by a holder that is finishing it
      }
      // Handed back by another holder whose wait ended: written anew.
      if (line.outcome.load(std::memory_order_relaxed) != kHandedBack || ended != 0) break;
    }
  }
  const int outcome = line.outcome.load(std::memory_order_acquire);
  if (outcome == kHandedBack) throw EInOutError(ended);
  if (outcome > 0) throw EInOutError(outcome);
}

void CloseConsoleStream() noexcept NO_THREAD_SAFETY_ANALYSIS {
  if (TakesSignals()) {
    if (!LockForSignalTaker()) return;  // its holder waits for a reader: lost
  } else {
    ConsoleLock.lock();
  }
  MutexLock lock(ConsoleLock, std::adopt_lock);
  try {
    consoleStream.Close();
  } catch (const Exception&) {
    // Nothing is left to report a failed write-out to.
  }
}

}  // namespace pellark
