// What the kernel's Landlock offers the tests: its ABI (0: none, as under
// an emulator that does not pass its calls on, or a kernel without it).
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

namespace pellark::test {

inline int KernelLandlockAbi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

}  // namespace pellark::test
