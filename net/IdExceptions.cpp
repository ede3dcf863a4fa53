#include "net/IdExceptions.h"

#include <cstring>

namespace pellark {

const char* EIdSocketError::TextFor(int errorCode) noexcept {
  switch (errorCode) {
    case 4:
      return "Interrupted system call.";
    case 9:
      return "Bad file number.";
    case 11:
      return "Operation would block. ";
    case 13:
      return "Access denied.";
    case 14:
      return "Bad address.";
    case 22:
      return "Invalid argument.";
    case 24:
      return "Too many open files.";
    case 36:
      return "File name too long.";
    case 39:
      return "Directory not empty";
    case 40:
      return "Too many levels of symbolic links.";
    case 88:
      return "Socket operation on non-socket.";
    case 89:
      return "Destination address required.";
    case 90:
      return "Message too long.";
    case 91:
      return "Protocol wrong type for socket.";
    case 92:
      return "Bad protocol option.";
    case 93:
      return "Protocol not supported.";
    case 94:
      return "Socket type not supported.";
    case 95:
      return "Operation not supported on socket.";
    case 96:
      return "Protocol family not supported.";
    case 97:
      return "Address family not supported by protocol family.";
    case 98:
      return "Address already in use.";
    case 99:
      return "Cannot assign requested address.";
    case 100:
      return "Network is down.";
    case 101:
      return "Network is unreachable.";
    case 102:
      return "Net dropped connection or reset.";
    case 103:
      return "Software caused connection abort.";
    case 104:
      return "Connection reset by peer.";
    case 105:
      return "No buffer space available.";
    case 106:
      return "Socket is already connected.";
    case 107:
      return "Socket is not connected.";
    case 108:
      return "Cannot send or receive after socket is closed.";
    case 109:
      return "Too many references, cannot splice.";
    case 110:
      return "Connection timed out.";
    case 111:
      return "Connection refused.";
    case 112:
      return "Host is down.";
    case 113:
      return "No route to host.";
    case 114:
      return "Operation already in progress.";
    case 115:
      return "Operation now in progress.";
    default:
      return "";
  }
}

std::string EIdSocketError::MessageFor(int errorCode) {
  return "Socket Error # " + std::to_string(errorCode) + "\r\n" + TextFor(errorCode);
}

namespace {
std::string ThreadErrorMessage(int errorCode) {
  char text[256];
  // The GNU strerror_r returns the text, possibly not in `text`.
  const char* message = ::strerror_r(errorCode, text, sizeof text);
  return std::string("Thread creation error: ") + message;
}
}  // namespace

EThread::EThread(int errorCode, SourcePlace where)
    : Exception(ThreadErrorMessage(errorCode), where) {}

}  // namespace pellark
