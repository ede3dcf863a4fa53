#include "base/Console.h"

#include "base/EInOutError.h"

namespace pellark {

// A plain lock: its waiters spin on their own lines first (ConsoleLine).
alignas(64) Mutex ConsoleLock;

namespace {
// The lines waiting for ConsoleLock, newest first (ConsoleLine).
std::atomic<ConsoleLine*> waitingLines{nullptr};

// Both exist before main() and are never destroyed while a thread may still
// use them: the daemon leaves through _exit (daemon/Main.cpp).
alignas(64) TextStream consoleStream(1, true);
TextStream errorStream(2, true);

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
}  // namespace

TextStream& ConsoleStream() {
  return consoleStream;
}
TextStream& ErrorStream() {
  return errorStream;
}

void WriteConsoleLine(std::string_view line) {
  TextStream::WriteOutTurn writeOut;
  {
    MutexLock lock(ConsoleLock);
    consoleStream.WriteText(line, writeOut);
    consoleStream.EndLine(writeOut);
  }
  writeOut.Finish();
}

ConsoleLine::~ConsoleLine() {
  // A line left waiting (TryWrite found the sink full, and no Write came)
  // is written before it goes: the list may not keep a line that is gone.
  if (enqueued_ && !Written()) {
    TextStream::WriteOutTurn writeOut;  // finished on leaving, its error dropped
    MutexLock lock(ConsoleLock);
    WriteAllWaiting(writeOut);
  }
}

void ConsoleLine::Enqueue() noexcept {
  enqueued_ = true;
  ConsoleLine* newest = waitingLines.load(std::memory_order_relaxed);
  do {
    next_ = newest;
  } while (!waitingLines.compare_exchange_weak(newest, this, std::memory_order_release,
                                               std::memory_order_relaxed));
}

bool ConsoleLine::LockUnlessWritten(bool wait) NO_THREAD_SAFETY_ANALYSIS {
  for (int spin = 0; spin < kSpins; ++spin) {
    if (Written()) return false;
    if (spin % 4 == 0 && ConsoleLock.try_lock()) return true;
    Mutex::CpuRelax();
  }
  if (!wait || Written()) return false;
  ConsoleLock.lock();
  return true;
}

bool ConsoleLine::TryWrite() {
  if (!enqueued_) Enqueue();
  if (!LockUnlessWritten(false)) return Written();
  {
    MutexLock lock(ConsoleLock, std::adopt_lock);
    ErrorOf([] { consoleStream.EnsureOpen(); });  // a failure is the lines' own
    // No system call for a sink that never waits.
    if (consoleStream.WouldWaitNow()) return false;  // the line stays for Write
    WriteAllWaiting(writeOut_);
  }
  FinishWriteOut();
  return true;
}

void ConsoleLine::Write() {
  if (!enqueued_) Enqueue();
  if (LockUnlessWritten(true)) {
    MutexLock lock(ConsoleLock, std::adopt_lock);
    WriteAllWaiting(writeOut_);  // ours among them, unless written already
  }
  FinishWriteOut();
  if (const int error = outcome_.load(std::memory_order_acquire); error > 0) {
    throw EInOutError(error);
  }
}

void ConsoleLine::FinishWriteOut() {
  // The write-out this line's writer took on is made after the lock; its
  // failure is this line's.
  const int error = ErrorOf([this] { writeOut_.Finish(); });
  if (error != 0) outcome_.store(error, std::memory_order_release);
}

void ConsoleLine::Finish(ConsoleLine* line, int outcome) noexcept {
  line->outcome_.store(outcome, std::memory_order_release);
}

void ConsoleLine::WriteAllWaiting(TextStream::WriteOutTurn& turn) noexcept {
  // A few rounds: lines that arrive while a round is written are taken too,
  // but one holder does not stay on forever.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    ConsoleLine* newest = waitingLines.exchange(nullptr, std::memory_order_acquire);
    if (newest == nullptr) return;
    ConsoleLine* oldest = nullptr;
    while (newest != nullptr) {
      ConsoleLine* next = newest->next_;
      newest->next_ = oldest;
      oldest = newest;
      newest = next;
    }
    // Each line's `next_` is read before its outcome is stored: its thread
    // may go on (and its line with it) the moment the outcome is there.
    const int openError = ErrorOf([] { consoleStream.EnsureOpen(); });
    if (openError != 0) {
      for (ConsoleLine* next; oldest != nullptr; oldest = next) {
        next = oldest->next_;
        Finish(oldest, openError);
      }
    } else if (!consoleStream.WritesOutAtLineEnd()) {
      // A buffered console: each line into the buffer; a full one is written
      // out after the lock, by the turn of the line that ended it.
      for (ConsoleLine* next; oldest != nullptr; oldest = next) {
        next = oldest->next_;
        Finish(oldest, ErrorOf([oldest, &turn] {
                 consoleStream.WriteText(oldest->line_, turn);
                 consoleStream.EndLine(turn);
               }));
      }
    } else {
      WriteTogether(oldest);
    }
  }
}

void ConsoleLine::WriteTogether(ConsoleLine* oldest) noexcept {
  // A standard output: the lines waiting together leave together, each
  // whole; a failed one fails alone, and the next ones are tried anew.
  constexpr std::size_t kTogether = TextStream::kLinesTogether;
  while (oldest != nullptr) {
    ConsoleLine* batch[kTogether];
    std::string_view texts[kTogether];
    std::size_t count = 0;
    for (; oldest != nullptr && count < kTogether; oldest = oldest->next_, ++count) {
      batch[count] = oldest;
      texts[count] = oldest->line_;
    }
    for (std::size_t from = 0; from < count;) {
      std::size_t out = 0;
      const int error = consoleStream.WriteLinesTogether(texts + from, count - from, out);
      for (std::size_t i = 0; i < out; ++i) Finish(batch[from + i], 0);
      from += out;
      if (error != 0) Finish(batch[from++], error);
    }
  }
}

}  // namespace pellark
