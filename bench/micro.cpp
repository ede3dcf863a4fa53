// Micro-benchmarks of the hot pieces: line framing, the console line and the
// timestamp.  Run: build/release/bin/micro_bench (not part of the tests).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/Console.h"
#include "daemon/Timestamp.h"
#include "net/LineBuffer.h"

namespace pellark {
namespace {

// Pipelined short lines, received 32 KiB at a time.
void BM_FramingShortLines(benchmark::State& state) {
  std::string chunk;
  while (chunk.size() + 6 <= 32768) chunk += "test\r\n";
  LineBuffer buffer;
  std::string line;
  for (auto _ : state) {
    std::memcpy(buffer.Reserve(chunk.size()), chunk.data(), chunk.size());
    if (!buffer.Commit(chunk.size())) state.SkipWithError("no budget is set");
    while (buffer.TakeLine(line)) benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_FramingShortLines);

// One long line arriving in small segments: linear, not quadratic, in its
// length (bytes/s stays flat as the line grows).
void BM_FramingLongLineInSegments(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  const std::size_t segment = 16;
  const std::string piece(segment, 'x');
  LineBuffer buffer;
  std::string line;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < length; sent += segment) {
      std::memcpy(buffer.Reserve(32768), piece.data(), segment);
      static_cast<void>(buffer.Commit(segment));  // no budget: always taken
      benchmark::DoNotOptimize(buffer.TakeLine(line));
    }
    std::memcpy(buffer.Reserve(1), "\n", 1);
    static_cast<void>(buffer.Commit(1));
    buffer.TakeLine(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}
BENCHMARK(BM_FramingLongLineInSegments)->Arg(64 << 10)->Arg(1 << 20);

// One console line of the "test" command, the console led to /dev/null as in
// the detached daemon, written as connection threads write it; with several
// threads it shows ConsoleLock contention.
void BM_ConsoleLine(benchmark::State& state) {
  if (state.thread_index() == 0) {
    MutexLock lock(ConsoleLock);
    ConsoleStream().Bind("/dev/null");
    ConsoleStream().OpenNew();
  }
  for (auto _ : state) WriteConsoleLine("Test command received");  // as the handler does
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleLine)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

void BM_FormatTimestamp(benchmark::State& state) {
  const TDateTime time{2004, 3, 5, 14, 7, 9, 0};
  for (auto _ : state) benchmark::DoNotOptimize(FormatTimestamp("mm/dd/yyy hh:mm:ss", time));
}
BENCHMARK(BM_FormatTimestamp);

}  // namespace
}  // namespace pellark

BENCHMARK_MAIN();
