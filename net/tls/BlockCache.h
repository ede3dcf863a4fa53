// BlockCache: OpenSSL's small blocks, freed, kept per CPU for the next
// allocation on that CPU, whichever thread makes it.
//
// A full handshake allocates and frees some 700 small blocks.  The C
// library keeps up to seven freed blocks of each size in the freeing
// thread's own cache, where no other thread can reach them: with a thread
// per connection each idle TLS connection kept about 7 KiB of them.  Once
// installed (before OpenSSL's first allocation, CRYPTO_set_mem_functions),
// every block up to kLargest bytes that OpenSSL frees goes to the cache of
// the CPU the freeing thread runs on (at most kPerSize of each size there),
// and OpenSSL's allocations take from it first; the rest goes to the C
// library as before.  A cache busy with another thread (a thread moved
// between CPUs) is passed by, never waited for.  Under AddressSanitizer
// the cache is off, so each of OpenSSL's blocks keeps its checks.  Any
// thread.
#pragma once

#include <cstddef>

namespace pellark {

class BlockCache {
 public:
  static constexpr std::size_t kLargest = 1024;
  // Of each size on each CPU: what a burst of handshakes frees beyond it
  // goes back to the C library, so the cache itself stays small.
  static constexpr std::size_t kPerSize = 64;

  // Makes OpenSSL allocate through the cache; false when OpenSSL has
  // allocated already (it then keeps the C library's functions).
  static bool Install() noexcept;
};

}  // namespace pellark
