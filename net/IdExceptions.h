// The error classes of the network side.
//
// clang-format off
//   Exception
//   +-- EIdException
//   |   +-- EIdSilentException
//   |   |   +-- EIdConnClosedGracefully  "Connection Closed Gracefully."
//   |   +-- EIdSocketError               "Socket Error # %d\r\n%s"
//   |   +-- EIdClosedSocket              "Socket is closed."
//   |   +-- EIdInvalidSocket             "Cannot allocate socket."
//   |   +-- EIdCouldNotBindSocket        "Could not bind socket. Address and port are already in use."
//   |   +-- EIdSocketPathTaken           "Cannot listen on <path>: <why>."
//   |   +-- EIdNoExecuteSpecified        "No execute handler found."
//   +-- EThread                          "Thread creation error: %s"
// clang-format on
//
// These errors are handled on the server's own threads and never shown,
// except when activation fails on the main thread.
#pragma once

#include <string>

#include "base/Exception.h"

namespace pellark {

class EIdException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EIdException"; }
};

class EIdSilentException : public EIdException {
 public:
  using EIdException::EIdException;
  const char* ClassName() const noexcept override { return "EIdSilentException"; }
};

class EIdConnClosedGracefully : public EIdSilentException {
 public:
  explicit EIdConnClosedGracefully(SourcePlace where = SourcePlace::Current())
      : EIdSilentException("Connection Closed Gracefully.", where) {}
  const char* ClassName() const noexcept override { return "EIdConnClosedGracefully"; }
};

class EIdSocketError : public EIdException {
 public:
  explicit EIdSocketError(int errorCode, SourcePlace where = SourcePlace::Current())
      : EIdException(MessageFor(errorCode), where), errorCode_(errorCode) {}
  const char* ClassName() const noexcept override { return "EIdSocketError"; }
  int LastError() const noexcept { return errorCode_; }
  int SystemError() const noexcept override { return errorCode_; }

  // The fixed English text for an error number ("" for a number without one).
  static const char* TextFor(int errorCode) noexcept;
  // "Socket Error # <n>\r\n<text>".
  static std::string MessageFor(int errorCode);

 private:
  int errorCode_;
};

// Never raised by this component's own connections (they report a closed
// socket as EIdConnClosedGracefully); the peer thread's exception filter
// names it, so an OnExecute handler that raises it has it consumed.
class EIdClosedSocket : public EIdException {
 public:
  explicit EIdClosedSocket(SourcePlace where = SourcePlace::Current())
      : EIdException("Socket is closed.", where) {}
  const char* ClassName() const noexcept override { return "EIdClosedSocket"; }
};

class EIdInvalidSocket : public EIdException {
 public:
  explicit EIdInvalidSocket(SourcePlace where = SourcePlace::Current())
      : EIdException("Cannot allocate socket.", where) {}
  const char* ClassName() const noexcept override { return "EIdInvalidSocket"; }
};

class EIdCouldNotBindSocket : public EIdException {
 public:
  explicit EIdCouldNotBindSocket(SourcePlace where = SourcePlace::Current())
      : EIdException("Could not bind socket. Address and port are already in use.", where) {}
  const char* ClassName() const noexcept override { return "EIdCouldNotBindSocket"; }
  int SystemError() const noexcept override;
};

// A Unix socket's path that the server cannot listen on: something other
// than a socket nobody listens on is there (left as it is), or the path
// cannot be walked or bound.  The message names the path and why.
class EIdSocketPathTaken : public EIdException {
 public:
  EIdSocketPathTaken(const std::string& path, const std::string& why,
                     SourcePlace where = SourcePlace::Current())
      : EIdException("Cannot listen on " + path + ": " + why + ".", where) {}
  const char* ClassName() const noexcept override { return "EIdSocketPathTaken"; }
};

class EIdNoExecuteSpecified : public EIdException {
 public:
  explicit EIdNoExecuteSpecified(SourcePlace where = SourcePlace::Current())
      : EIdException("No execute handler found.", where) {}
  const char* ClassName() const noexcept override { return "EIdNoExecuteSpecified"; }
};

class EThread : public Exception {
 public:
  // `errorCode` is the error number of the failed thread creation.
  explicit EThread(int errorCode, SourcePlace where = SourcePlace::Current());
  const char* ClassName() const noexcept override { return "EThread"; }
};

}  // namespace pellark
