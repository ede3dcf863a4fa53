/*
 * Hashes where an error was raised into a number, and builds its subject from the inside out as
 * callers add context.
 */
#include "base/Exception.h"

#include <cstring>

namespace pellark {

std::uint32_t Exception::Place() const noexcept {
  // FNV-1a over "file:line".
  std::uint32_t hash = 2166136261u;
  auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 16777619u;
  };
  for (const char* p = where_.File; *p != '\0'; ++p) mix(static_cast<unsigned char>(*p));
  mix(':');
  for (unsigned line = where_.Line; line != 0; line /= 10) {
    mix(static_cast<unsigned char>('0' + line % 10));
  }
  return hash;
}

void Exception::Within(std::string_view context) {
  if (context.empty()) return;
  // "bind", then "port", gives "port: bind".
  subject_ = subject_.empty() ? std::string(context) : std::string(context) + ": " + subject_;
}

}  // namespace pellark
