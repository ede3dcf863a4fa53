#include "net/tls/SharedStacks.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace pellark {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELLARK_OWN_STACKS_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELLARK_OWN_STACKS_ONLY 1
#endif
#endif

// At the top of its mapping, above the stack proper: the two contexts and
// the call in progress, so a switch touches no more of the caller's stack
// than its own frame.
struct SharedStacks::Stack {
  ucontext_t caller;
  ucontext_t callee;
  int (*call)(SSL*);
  SSL* ssl;
  int result;
  char* base;  // the mapping: a guard page, then the stack
};

namespace {

std::size_t Page() noexcept {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t Mapping() noexcept {
  return Page() + SharedStacks::kStackSize;
}

}  // namespace

SharedStacks::SharedStacks() {
  MutexLock lock(lock_);
  free_.reserve(kMaxStacks);
  all_.reserve(kMaxStacks);
}

SharedStacks::~SharedStacks() {
  MutexLock lock(lock_);
  for (Stack* stack : all_) ::munmap(stack->base, Mapping());
}

SharedStacks::Stack* SharedStacks::Take() noexcept {
  {
    MutexLock lock(lock_);
    if (!free_.empty()) {
      Stack* stack = free_.back();
      free_.pop_back();
      return stack;
    }
    if (all_.size() == kMaxStacks) return nullptr;
  }
  void* mapped = ::mmap(nullptr, Mapping(), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(mapped);
  if (::mprotect(base, Page(), PROT_NONE) != 0) {
    ::munmap(base, Mapping());
    return nullptr;
  }
  const auto top = reinterpret_cast<std::uintptr_t>(base + Mapping());
  const std::uintptr_t at = (top - sizeof(Stack)) & ~std::uintptr_t{63};
  Stack* stack = ::new (reinterpret_cast<void*>(at)) Stack{};
  stack->base = base;
  MutexLock lock(lock_);
  if (all_.size() == kMaxStacks) {  // others made the last ones meanwhile
    ::munmap(base, Mapping());
    return nullptr;
  }
  all_.push_back(stack);  // within the room reserved: no allocation
  return stack;
}

void SharedStacks::Give(Stack* stack) noexcept {
  MutexLock lock(lock_);
  free_.push_back(stack);  // within the room reserved
}

void SharedStacks::Enter(unsigned high, unsigned low) noexcept {
  const std::uintptr_t address = (static_cast<std::uintptr_t>(high) << 16 << 16) | low;
  Stack* stack = reinterpret_cast<Stack*>(address);
  stack->result = stack->call(stack->ssl);
  // Returning resumes the caller's context (uc_link).
}

int SharedStacks::Run(int (*call)(SSL*), SSL* ssl) noexcept {
#ifdef PELLARK_OWN_STACKS_ONLY
  return call(ssl);
#else
  Stack* stack = Take();
  if (stack == nullptr) return call(ssl);
  stack->call = call;
  stack->ssl = ssl;
  stack->result = -1;
  // The context is made anew for each call: it starts with the caller's
  // signal mask.
  if (::getcontext(&stack->callee) != 0) {
    Give(stack);
    return call(ssl);
  }
  stack->callee.uc_stack.ss_sp = stack->base + Page();
  stack->callee.uc_stack.ss_size =
      static_cast<std::size_t>(reinterpret_cast<char*>(stack) - (stack->base + Page()));
  stack->callee.uc_link = &stack->caller;
  const auto address = reinterpret_cast<std::uintptr_t>(stack);
  makecontext(&stack->callee, reinterpret_cast<void (*)()>(&SharedStacks::Enter), 2,
              static_cast<unsigned>(address >> 16 >> 16), static_cast<unsigned>(address));
  int result = -1;
  if (::swapcontext(&stack->caller, &stack->callee) == 0) {
    result = stack->result;
  } else {
    result = call(ssl);
  }
  Give(stack);
  return result;
#endif
}

}  // namespace pellark
