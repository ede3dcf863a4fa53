// Tests of what an emulator shows otherwise than the machine it stands for
// skip under it, saying why: qemu-user running another architecture's build
// makes up most of /proc/self/stat, shows its own (the host's) system calls
// in /proc/PID/syscall, and charges its own state per emulated thread to
// the process's memory.  The stage that runs the suite so names the
// emulator in PELLARK_EMULATOR (tools/arm64-check).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace pellark::test {

// The emulator the suite runs under, or nullptr on the machine itself.
inline const char* Emulator() {
  const char* name = std::getenv("PELLARK_EMULATOR");
  return name != nullptr && *name != '\0' ? name : nullptr;
}

}  // namespace pellark::test

#define SKIP_UNDER_EMULATOR(why)                                  \
  do {                                                            \
    if (const char* emulator = ::pellark::test::Emulator()) {     \
      GTEST_SKIP() << "under " << emulator << ", " << why;        \
    }                                                             \
  } while (0)
