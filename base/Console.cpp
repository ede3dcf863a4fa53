#include "base/Console.h"

#include <limits.h>

#include <atomic>

#include "base/EInOutError.h"
#include "base/Wait.h"

namespace pellark {

// A plain lock: its waiters spin on their own lines first (WaitingLine).
alignas(64) Mutex ConsoleLock;

namespace {

// Both exist before main() and are never destroyed while a thread may still
// use them: the daemon leaves through _exit (daemon/Main.cpp).
alignas(64) TextStream consoleStream(1, true);
TextStream errorStream(2, true);

// What became of a waiting line: 0, the errno of a failure, or one of these.
constexpr int kWaiting = -1;
constexpr int kNoRoom = -2;   // nothing of it is out: wait for room, again
constexpr int kCutRoom = -3;  // begun, its rest kept: wait, then write the rest
constexpr int kSpins = 64;    // a few microseconds
constexpr int kRounds = 4;    // of lines taken by one holder of the lock

// A line on its way, on its writer's stack.  Many connection threads write
// lines at once: one that finds ConsoleLock taken leaves its line in a list,
// and the lock's holder writes every waiting line before it lets go.  The
// stream's buffer stays in one core's cache, most writers never take the
// lock, and lines waiting together leave in one system call.
struct WaitingLine {
  std::string_view text;  // empty with restOnly
  bool restOnly = false;  // only the kept rest of this line is left to go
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

// A round of waiting lines, oldest first, to a sink that takes each line at
// its end: together in one system call, each whole, as much as a pipe takes
// at once (so a write into a pipe is whole or nothing).  A failed line fails
// alone; a line with no room goes back to its writer, which waits for room
// without the lock and writes it again (or, begun, only its rest).
void WriteTogether(WaitingLine* oldest) noexcept REQUIRES(ConsoleLock) {
  while (oldest != nullptr) {
    WaitingLine* batch[TextStream::kLinesTogether];
    std::string_view texts[TextStream::kLinesTogether];
    int results[TextStream::kLinesTogether] = {};  // of `texts`
    std::size_t count = 0, texted = 0, bytes = 0;
    for (; oldest != nullptr && count < TextStream::kLinesTogether; oldest = oldest->next) {
      if (!oldest->restOnly) {
        if (texted > 0 && bytes + oldest->text.size() + 1 > PIPE_BUF) break;
        bytes += oldest->text.size() + 1;
        texts[texted++] = oldest->text;
      }
      batch[count++] = oldest;
    }
    for (std::size_t from = 0;;) {
      std::size_t out = 0;
      bool cut = false;
      const int error = consoleStream.WriteLinesTogether(texts + from, texted - from, out, cut);
      from += out;
      if (error == 0) break;
      if (error == EAGAIN) {
        for (std::size_t i = from; i < texted; ++i) results[i] = kNoRoom;
        if (cut) results[from] = kCutRoom;
        break;
      }
      results[from++] = error;
      if (from == texted) break;
    }
    const int rest = consoleStream.HoldsCutLine() ? kCutRoom : 0;
    for (std::size_t i = 0, line = 0; i < count; ++i) {
      Finish(batch[i], batch[i]->restOnly ? rest : results[line++]);
    }
  }
}

// The lock holder's part: writes every line waiting now, and those that come
// meanwhile (a few rounds).  Never raises: each failure goes to its line.
void WriteAllWaiting() noexcept REQUIRES(ConsoleLock) {
  for (int round = 0; round < kRounds; ++round) {
    WaitingLine* newest = waitingLines.exchange(nullptr, std::memory_order_acquire);
    if (newest == nullptr) return;
    WaitingLine* oldest = nullptr;
    while (newest != nullptr) {
      WaitingLine* next = newest->next;
      newest->next = oldest;
      oldest = newest;
      newest = next;
    }
    const int openError = ErrorOf([] { consoleStream.EnsureOpen(); });
    if (openError != 0 || consoleStream.Discards()) {
      for (WaitingLine* next; oldest != nullptr; oldest = next) {
        next = oldest->next;
        Finish(oldest, openError);
      }
    } else if (!consoleStream.WritesOutAtLineEnd()) {
      // A named file: each line into the buffer, a full one written out.
      for (WaitingLine* next; oldest != nullptr; oldest = next) {
        next = oldest->next;
        Finish(oldest, oldest->restOnly ? 0 : ErrorOf([oldest] {
                 consoleStream.WriteText(oldest->text);
                 consoleStream.EndLine();
               }));
      }
    } else {
      WriteTogether(oldest);
    }
  }
}

// Spins while the holder may write the line; true holding ConsoleLock when
// this thread got it, false once the line is written.
bool LockUnlessWritten(const WaitingLine& line) NO_THREAD_SAFETY_ANALYSIS {
  const auto written = [&] { return line.outcome.load(std::memory_order_acquire) != kWaiting; };
  for (int spin = 0; spin < kSpins; ++spin) {
    if (written()) return false;
    if (spin % 4 == 0 && ConsoleLock.try_lock()) return true;
    Mutex::CpuRelax();
  }
  if (written()) return false;
  ConsoleLock.lock();  // held by a holder writing lines, never waiting
  return true;
}

}  // namespace

TextStream& ConsoleStream() {
  return consoleStream;
}
TextStream& ErrorStream() {
  return errorStream;
}

void WriteConsoleLine(std::string_view text, RoomWait* wait) {
  // Into the null device a line changes nothing: it costs no shared write.
  if (consoleStream.Discards()) return;
  WaitingLine line;
  line.text = text;
  for (;;) {
    Enqueue(line);
    int descriptor = -1;
    if (LockUnlessWritten(line)) {
      MutexLock lock(ConsoleLock, std::adopt_lock);
      WriteAllWaiting();  // ours among them
      descriptor = consoleStream.Descriptor();
    }
    // Every line taken by a holder has its outcome by now or soon.
    int outcome;
    while ((outcome = line.outcome.load(std::memory_order_acquire)) == kWaiting) {
      Mutex::CpuRelax();
    }
    if (outcome == 0) return;
    if (outcome > 0) throw EInOutError(outcome);
    // No room: wait for it without the lock, then try again.
    if (descriptor < 0) {
      MutexLock lock(ConsoleLock);
      descriptor = consoleStream.Descriptor();
    }
    if (const int error = wait != nullptr ? wait->WaitForRoom(descriptor) : WaitForRoom(descriptor);
        error != 0) {
      if (outcome == kCutRoom) return;  // the rest is lost, unless a later line takes it
      throw EInOutError(error);
    }
    if (outcome == kCutRoom) {
      line.text = {};
      line.restOnly = true;
    }
  }
}

}  // namespace pellark
