// ScriptedSink: an output sink for tests that writes short and fails on
// demand, call by call, and keeps what it took.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "base/OutputWriter.h"

namespace pellark::test {

// A sink that takes what its script says, call by call: some bytes (at most
// `take`), or a failure with an errno.  Past the script it takes everything.
class ScriptedSink : public OutputSink {
 public:
  struct Step {
    std::size_t take = 0;  // bytes taken by this call (when error is 0)
    int error = 0;
  };
  explicit ScriptedSink(std::vector<Step> script) : script_(script.begin(), script.end()) {}

  ssize_t Write(const iovec* pieces, int count) noexcept override {
    std::size_t wanted = 0;
    for (int i = 0; i < count; ++i) wanted += pieces[i].iov_len;
    std::size_t take = wanted;
    if (!script_.empty()) {
      const Step step = script_.front();
      script_.pop_front();
      if (step.error != 0) {
        errno = step.error;
        return -1;
      }
      take = std::min(step.take, wanted);
    }
    for (std::size_t i = 0, left = take; left > 0; ++i) {
      const std::size_t n = std::min(left, pieces[i].iov_len);
      content.append(static_cast<const char*>(pieces[i].iov_base), n);
      left -= n;
    }
    return static_cast<ssize_t>(take);
  }
  int AwaitRoom() noexcept override {
    ++waits;
    return 0;
  }

  std::string content;
  int waits = 0;

 private:
  std::deque<Step> script_;
};

}  // namespace pellark::test
