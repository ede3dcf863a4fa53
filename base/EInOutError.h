// EInOutError: the error every failing text-stream operation raises.
//
// It carries the operating system's error number of the failed call, taken
// unchanged, and the message that the number maps to (MessageFor).
#pragma once

#include "base/Exception.h"

namespace pellark {

class EInOutError : public Exception {
 public:
  explicit EInOutError(int errorCode, SourcePlace where = SourcePlace::Current())
      : Exception(MessageFor(errorCode), where), errorCode_(errorCode) {}

  const char* ClassName() const noexcept override { return "EInOutError"; }
  int ErrorCode() const noexcept { return errorCode_; }
  // The numbers from 100 on are the stream's own, not the system's.
  int SystemError() const noexcept override { return errorCode_ < 100 ? errorCode_ : 0; }

  // 2 "File not found", 3 "Invalid filename", 4 "Too many open files",
  // 5 "File access denied", 100 "Read beyond end of file", 101 "Disk full",
  // 106 "Invalid numeric input"; any other number n gives "I/O error n".
  static std::string MessageFor(int errorCode);

 private:
  int errorCode_;
};

}  // namespace pellark
