// SharedStacks: a few stacks that the server's sessions borrow for their
// handshake's steps, so the handshake's depth is not left in each
// connection's own stack.
//
// A full handshake runs about 8 KiB below the frame that starts it, two
// pages more than a request needs, and a thread keeps every stack page it
// touched for as long as it lives: with a thread per connection, each idle
// TLS connection would keep them.  Run() makes one call (a step of the
// handshake, which never waits: the session waits for its socket on its own
// stack between the steps) on a stack taken from the set and given back
// after it, so those pages serve every handshake in turn and stay few: a
// stack is held only while a thread is inside a step.  At most kMaxStacks
// exist; a call that finds none free runs on its thread's own stack.
//
// Under AddressSanitizer and ThreadSanitizer every call runs on its thread's
// own stack (their shadow of a stack is the thread's).  Any thread.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <vector>

#include "base/Mutex.h"

namespace pellark {

class SharedStacks {
 public:
  static constexpr std::size_t kStackSize = 256 * 1024;  // as a peer thread's
  static constexpr std::size_t kMaxStacks = 64;

  SharedStacks();  // raises std::bad_alloc
  ~SharedStacks();
  SharedStacks(const SharedStacks&) = delete;
  SharedStacks& operator=(const SharedStacks&) = delete;

  // call(ssl), on a shared stack when one can be had.
  int Run(int (*call)(SSL*), SSL* ssl) noexcept EXCLUDES(lock_);

 private:
  struct Stack;
  Stack* Take() noexcept EXCLUDES(lock_);
  void Give(Stack* stack) noexcept EXCLUDES(lock_);
  static void Enter(unsigned high, unsigned low) noexcept;

  Mutex lock_;
  std::vector<Stack*> free_ GUARDED_BY(lock_);  // room for kMaxStacks
  std::vector<Stack*> all_ GUARDED_BY(lock_);   // room for kMaxStacks
};

}  // namespace pellark
