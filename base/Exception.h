// The root of every error class of the daemon.
//
// An error carries a fixed English message and reports its own class name
// (the fatal report on descriptor 2 prints both).  It also remembers where it
// was raised, so the report can name the place as eight hex digits that stay
// the same from run to run.
//
// Code that knows what an error concerns may say so (Within): the object
// and the step, in words ("192.0.2.77:9300: bind"), kept apart from the
// fixed message, with the operating system's error number behind it
// (SystemError) for the cause.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace pellark {

// Where an error was raised.  Taken as a default argument, it names the
// place of the call (both g++ and clang evaluate the builtins there).
struct SourcePlace {
  const char* File = "";
  unsigned Line = 0;
  static constexpr SourcePlace Current(const char* file = __builtin_FILE(),
                                       unsigned line = __builtin_LINE()) noexcept {
    return SourcePlace{file, line};
  }
};

class Exception : public std::exception {
 public:
  explicit Exception(std::string message, SourcePlace where = SourcePlace::Current())
      : message_(std::move(message)), where_(where) {}

  // The class name as the fatal report shows it, e.g. "EInOutError".
  virtual const char* ClassName() const noexcept { return "Exception"; }

  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // A 32-bit code naming the place that raised the error: a hash of the
  // source file and line, stable across runs and address-space layouts.
  std::uint32_t Place() const noexcept;

  // What the error concerns, outermost first, "" when nobody said:
  //   "the line service (--bind): 192.0.2.77:9300: bind".
  const std::string& Subject() const noexcept { return subject_; }
  // Puts `context` before what Subject says so far.
  void Within(std::string_view context);
  // The operating system's error number behind the error; 0: none.
  virtual int SystemError() const noexcept { return 0; }

 private:
  std::string message_;
  SourcePlace where_;
  std::string subject_;
};

// Runs `step`; an error it raises says it concerns `what` (Within).
template <typename Step>
void Concerning(const std::string& what, Step&& step) {
  try {
    step();
  } catch (Exception& error) {
    error.Within(what);
    throw;
  }
}

}  // namespace pellark
