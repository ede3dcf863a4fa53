/*
 * Turns error numbers into the messages that the network side's exceptions carry. Socket errors
 * take their wording from a fixed table, so it does not vary with the C library or the locale,
 * while thread creation errors take theirs from the system.
 */
#include "net/IdExceptions.h"

#include <cerrno>
#include <cstring>

namespace pellark {

namespace {

// One row of the table below. The numbers are written out in Linux's common numbering, where 98 is
// EADDRINUSE, and are not tied to the errno names.
struct SocketErrorText {
  int errorCode;
  const char* text;
};

// The fixed texts, exactly as the protocol documents them (one ends with a
// blank, one has no full stop).
constexpr SocketErrorText kSocketErrorTexts[] = {
    {4, "Interrupted system call."},
    {9, "Bad file number."},
    {11, "Operation would block. "},
    {13, "Access denied."},
    {14, "Bad address."},
    {22, "Invalid argument."},
    {24, "Too many open files."},
    {36, "File name too long."},
    {39, "Directory not empty"},
    {40, "Too many levels of symbolic links."},
    {88, "Socket operation on non-socket."},
    {89, "Destination address required."},
    {90, "Message too long."},
    {91, "Protocol wrong type for socket."},
    {92, "Bad protocol option."},
    {93, "Protocol not supported."},
    {94, "Socket type not supported."},
    {95, "Operation not supported on socket."},
    {96, "Protocol family not supported."},
    {97, "Address family not supported by protocol family."},
    {98, "Address already in use."},
    {99, "Cannot assign requested address."},
    {100, "Network is down."},
    {101, "Network is unreachable."},
    {102, "Net dropped connection or reset."},
    {103, "Software caused connection abort."},
    {104, "Connection reset by peer."},
    {105, "No buffer space available."},
    {106, "Socket is already connected."},
    {107, "Socket is not connected."},
    {108, "Cannot send or receive after socket is closed."},
    {109, "Too many references, cannot splice."},
    {110, "Connection timed out."},
    {111, "Connection refused."},
    {112, "Host is down."},
    {113, "No route to host."},
    {114, "Operation already in progress."},
    {115, "Operation now in progress."},
};

}  // namespace

// Gives a pointer to a literal, valid for the program's whole life, and never null, so MessageFor
// can append it unchecked.
const char* EIdSocketError::TextFor(int errorCode) noexcept {
  for (const SocketErrorText& entry : kSocketErrorTexts) {
    if (entry.errorCode == errorCode) return entry.text;
  }
  return "";
}

// 104 gives "Socket Error # 104", CR LF, "Connection reset by peer."; a number missing from the
// table, such as 5, ends right after the CR LF.
std::string EIdSocketError::MessageFor(int errorCode) {
  return "Socket Error # " + std::to_string(errorCode) + "\r\n" + TextFor(errorCode);
}

namespace {
std::string ThreadErrorMessage(int errorCode) {
  char text[256];
  // The GNU strerror_r returns the text, possibly not in `text`.
  const char* message = ::strerror_r(errorCode, text, sizeof text);
  // Copies the text into the string before the local buffer goes away.
  return std::string("Thread creation error: ") + message;
}
}  // namespace

// The number survives only as words in the message; the base constructor is not handed it.
EThread::EThread(int errorCode, SourcePlace where)
    : Exception(ThreadErrorMessage(errorCode), where) {}

int EIdCouldNotBindSocket::SystemError() const noexcept {
  return EADDRINUSE;  // raised for it alone
}

}  // namespace pellark
